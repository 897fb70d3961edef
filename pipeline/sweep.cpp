// render_sweep from bytes: the cut chosen from the summaries that the read gives before it makes
// any grid, so that no other cut's grids are made, then drawn as from a whole volume.
#include "pipeline/sweep.hpp"

#include "level2/volume.hpp"

namespace quilvane {

SweepResult render_sweep(const unsigned char* chunk, std::uint64_t size, const SweepRequest& request,
                         PictureSink& sink) {
    check_sweep_request(request);
    CutsSeen seen;
    const Volume volume =
        read_volume_cut(chunk, size, MomentChoice::only(request.moment), [&](std::span<const CutSummary> cuts) {
            seen = cuts_seen(cuts, request.moment);
            return choose_cut(cuts, request);
        });
    return draw_sweep(volume, volume.sweeps.empty() ? nullptr : &volume.sweeps.front(), seen, request, sink);
}

}  // namespace quilvane
