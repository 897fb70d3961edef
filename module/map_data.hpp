// The state and county lines in the compact form of render/map.hpp, compiled into the module
// when the build had the us-atlas package; empty when it did not.
#pragma once

#include <span>

namespace quilvane {

std::span<const unsigned char> map_data();

}  // namespace quilvane
