// The member's data mapped (see member_map.h).
#include "decode/member_map.h"

#include "decode/decode.h"
#include "decode/decode_system.h"

member_map::member_map(const decode_state &ds)
{
    int fd = -1;
    long data_start = 0;
    if (!ds.in || ds.csize <= 0 || !ds.in->file_place(&fd, &data_start) || data_start < 0)
        return;
    decode_system *sys = the_decode_system();
    if (!sys)
        return;
    const size_t n = static_cast<size_t>(ds.csize);
    const void *map = sys->map_file(fd, data_start, n);
    if (!map)
        return;
    sys_ = sys;
    data_ = static_cast<const uint8_t *>(map);
    size_ = n;
}

member_map::~member_map()
{
    if (data_)
        sys_->unmap(data_, size_);
}

namespace {

constexpr size_t OVERLAP = 64 * 1024;

}  // namespace

void member_map::done_to(size_t n)
{
    // In steps of a few megabytes: each call costs the kernel a walk of
    // the pages.
    // Only whole pages go back, so each range reaches back over the last
    // one's end (by more than any page size), or the page across it
    // would stay.
    if (data_ && n <= size_ && n > given_back_ + (2u << 20)) {
        const size_t from = given_back_ > OVERLAP ? given_back_ - OVERLAP : 0;
        sys_->release_pages(data_ + from, n - from);
        given_back_ = n;
    }
}
