// A build without the us-atlas package: no map.
#include "module/map_data.hpp"

namespace quilvane {

std::span<const unsigned char> map_data() { return {}; }

}  // namespace quilvane
