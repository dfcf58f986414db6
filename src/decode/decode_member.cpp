// The decoding of one member by its method, and the checks of what it gave
// against the sizes and the CRC its headers declare.
#include "decode/decode.h"
#include "decode/methods.h"

namespace {

const char ShortMsg[] = " bad length %lu  (should be %lu)\n";
const char LongMsg[] = " bad length:  more than %lu bytes\n";
const char AuthMsg[] = " bad authentication code (damaged or altered data)\n";

int checked_member(const options &opt, decode_state &ds);

}  // namespace

int decode_member(const options &opt, decode_state &ds)
{
    const int r = checked_member(opt, ds);
    end_cipher(ds);
    return r;
}

namespace {

int checked_member(const options &opt, decode_state &ds)
{
    message_sink &msg = *ds.msg;
    const local_file_hdr &lrec = ds.lrec;
    const member_info &member = *ds.info;
    ds.tflag = opt.tflag;
    ds.cflag = opt.cflag;
    ds.qflag = opt.qflag;
    ds.begin_member();
    ds.cut = false;
    int r = ST_OK;

    const uint64_t declared = member.central_ucsize;
    ds.out_room = declared;
    ds.out_overrun = 0;
    // The caller has checked that the method is one this build decodes.
    r = method_of(lrec.method)->decode(ds);
    const uint64_t decoded = declared - ds.out_room;
    ds.out_room = OUT_UNBOUNDED;

    // A member whose results are not wanted says nothing.
    if ((ds.write_failed && ds.talk->disk_full == 2) ||
        (ds.cancel && ds.cancel->load(std::memory_order_seq_cst))) {
        ds.cut = true;
        return ST_DISK;
    }
    if (ds.talk->disk_full == 2)
        return ST_DISK;     // the user chose to stop
    if (ds.talk->disk_full == 1)
        r = ST_WARN;

    // A decoded length other than the declared one fails the member as a
    // bad CRC does; past the declared size nothing was decoded or written.
    if (ds.out_overrun || (r <= ST_WARN && decoded != declared)) {
        if (opt.qflag)
            msg.errf("%-22s ", shown(ds.name).c_str());
        if (ds.out_overrun)
            msg.errf(LongMsg, static_cast<unsigned long>(declared));
        else
            msg.errf(ShortMsg, static_cast<unsigned long>(decoded),
                     static_cast<unsigned long>(declared));
        msg.flush_err();
        return ST_ERR;
    }

    if (r == ST_OK || r == ST_WARN) {
        // The authentication code speaks for the data (and the password)
        // before the CRC of what was made of them.
        if (!ds.in->authentic()) {
            if (opt.qflag)
                msg.errf("%-22s ", shown(ds.name).c_str());
            msg.err(AuthMsg);
            msg.flush_err();
            return ST_ERR;
        }
        ds.crc32val = ~ds.crc32val;
        if (ds.check_crc && ds.crc32val != lrec.crc32) {
            if (opt.qflag)
                msg.errf("%-22s ", shown(ds.name).c_str());
            msg.errf(" bad CRC %08lx  (should be %08lx)\n",
                     static_cast<unsigned long>(ds.crc32val),
                     static_cast<unsigned long>(lrec.crc32));
            msg.flush_err();
            return ST_ERR;
        }
        if (opt.tflag) {
            if (!opt.qflag)
                msg.out(" OK\n");
        } else if (!opt.qflag && r == ST_OK) {
            msg.out("\n");
        }
    }
    return r;
}

}  // namespace
