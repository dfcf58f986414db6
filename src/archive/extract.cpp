// The extraction pass over one zipfile and the decoding of one member.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>

#include "archive/archive.h"
#include "archive/central_walk.h"
#include "archive/pipeline.h"
#include "decode/aes_crypt.h"
#include "decode/inflate_chunks.h"
#include "decode/methods.h"
#include "host/msdos.h"

void (*between_members)() = nullptr;

namespace {

// What a member's line calls the decoding of its method; none for a method
// that is not decoded.
const char *method_verb(unsigned method)
{
    const method_row *row = method_of(method);
    return method_decoded(row) ? row->verb : nullptr;
}

const char VersionMsg[] = "   skipping: %-22s  need %s compat. v%u.%u (can do v%u.%u)\n";
const char ComprMsg[] = "   skipping: %-22s  compression method %d\n";
const char NotBuiltMsg[] = "   skipping: %-22s  compression method %u (%s) is not built into this program\n";
const char UnsupportedMsg[] = "   skipping: %-22s  compression method %u (%s) is not supported\n";
const char FilNamMsg[] = "%s:  bad filename length (%s)\n";
const char ExtFieldMsg[] = "%s:  bad extra field length (%s)\n";
const char CommentMsg[] = "\n%s:  bad file comment length\n";     // the kind is not shown
const char OffsetMsg[] = "file #%ld:  bad zipfile offset (%s):  %ld\n";
const char OverlapMsg[] = "   skipping: %-22s  overlaps another member's header or data\n";
const char StrongMsg[] = "   skipping: %-22s  strong encryption (general-purpose bit 6) not supported\n";
const char CentralCryptMsg[] =
    "   skipping: %-22s  encrypted central directory (general-purpose bit 13) not supported\n";
const char AesFieldMsg[] = "   skipping: %-22s  AES member damaged: %s\n";

// General-purpose flags of the schemes this program does not decrypt.
constexpr unsigned GPF_STRONG = 1u << 6;
constexpr unsigned GPF_CENTRAL_ENCRYPTED = 1u << 13;

// What is wrong with a member of the AES format, for its message.
const char *aes_fault_text(int fault)
{
    switch (fault) {
    case AES_FIELD_MISSING:
        return "no 0x9901 extra field";
    case AES_FIELD_SHORT:
        return "0x9901 extra field too short";
    case AES_FIELD_VENDOR:
        return "0x9901 extra field not of vendor \"AE\"";
    case AES_FIELD_VERSION:
        return "unknown version in the 0x9901 extra field";
    case AES_FIELD_STRENGTH:
        return "unknown key strength in the 0x9901 extra field";
    default:
        return "data shorter than its salt, verifier and authentication code";
    }
}
// Not a field's fault: the data cannot hold what the format puts around it.
constexpr int AES_DATA_SHORT = -1;

const char ExtractMsg[] = "%11s: %-22s  %s%s";

// The largest stored member whose data for -c or -p the driver holds back
// while members before it are unfinished.
constexpr long STORED_HELD_MAX = 1L << 20;

// The highest version VMS members may need; the others, the highest that
// the methods this build decodes need.
constexpr unsigned VMS_VERSION = 42;
// The version that ZIP64 sizes and offsets need: they are read, and the
// methods a member may have are still checked one by one.
constexpr unsigned ZIP64_VERSION = 45;
// The version that the AES format needs; its real method is checked apart.
constexpr unsigned AES_VERSION = 51;

// The memory that the members in flight may share for their decoders'
// dictionaries and windows: each of the threads has its part of it, and a
// member that asks for more (but no more than the decoders' bound) is
// decoded by the driver alone, once the members before it are done and
// before any after it is handed over.
constexpr uint64_t SHARED_DECODER_MEMORY = uint64_t{512} << 20;

// Whether the member's first stream asks for more than a thread's part, as
// the bytes of its data at hand tell.  A decoder touches no more of its
// dictionary than the member's output fills.
bool needs_the_driver_alone(decode_state &ds, const member_info &m, int threads)
{
    if (threads <= 1 || ds.csize <= 0)
        return false;
    stream_params params;
    params.method = ds.lrec.method;
    params.flags = ds.lrec.flags;
    params.declared_size = m.central_ucsize;
    const uint8_t *data;
    long n = ds.in->run(&data);
    if (n > ds.csize)
        n = ds.csize;
    if (n <= 0)
        return false;
    uint64_t asked = stream_memory_asked(params, data, static_cast<size_t>(n));
    if (asked > m.central_ucsize)
        asked = m.central_ucsize;
    return asked > SHARED_DECODER_MEMORY / static_cast<unsigned>(threads) &&
           asked <= STREAM_DICTIONARY_BOUND;
}

// Local state of one pass.
struct pass_state {
    explicit pass_state(const options &opt, int &status) : pipe(opt, status) {}
    member_pipeline pipe;
    // The largest file this run may write (-1: no limit): a member that may
    // be larger meets the disk-full question, which the driver decodes.
    long file_size_limit = host_file_size_limit();
    unsigned skipped_count = 0;
    unsigned badpwd_count = 0;
    // The file spans [local header, end of data) of the members visited so
    // far in this pass, by start; they never overlap one another.  A member
    // whose span meets one of them would decode bytes that already made
    // another member's output, so an archive's output stays within the
    // sizes it declares, however many central entries point into the same
    // bytes.  Spans that touch are kept as one: members that follow one
    // another without a gap cost one entry between them.
    std::map<long, long> member_spans;
    // The member visited is the central directory's last: with nothing
    // before it in flight, there is nothing to decode beside it, and a
    // large one is decoded by the driver, as in the serial run.
    bool last_member = false;
    // The last output name looked at was free: the next is tried by
    // creating its file first.  Names come in runs, a new tree's all free,
    // an old tree's all taken; each way costs one call where the run goes on.
    bool names_free = true;
    // The block of members gathered from the central directory, the entry
    // the walk reads into, the local extra field of the member visited.
    member_info info[DIR_BLOCK];
    zip_entry entry;
    std::vector<uint8_t> local_extra;
    // The name of the member visited, then its output path (or a name
    // typed at the rename question): what its messages show.
    char path[NAMEBUFSIZ];
    // Where an encrypted member's data starts, kept while its password is
    // checked ahead of its turn.
    reader_place data_place;
    // The output file of the member visited, until a worker takes it.
    output_file out;
    // The output path of a member taken back from a worker (or a name
    // typed for it at the rename question).
    char taken_path[NAMEBUFSIZ];
};


bool claim_span(std::map<long, long> &member_spans, long start, long end)
{
    auto next = member_spans.lower_bound(start);
    if (next != member_spans.end() && next->first < end)
        return false;
    auto prev = next == member_spans.begin() ? member_spans.end() : std::prev(next);
    if (prev != member_spans.end() && prev->second > start)
        return false;
    if (next != member_spans.end() && next->first == end) {
        end = next->second;
        next = member_spans.erase(next);
    }
    if (prev != member_spans.end() && prev->second == start)
        prev->second = end;
    else
        member_spans.emplace_hint(next, start, end);
    return true;
}

// Reads past the local header's name; ST_EOF when the file ends before any
// byte of it, ST_OK otherwise (a name cut short is what the file holds).
int skip_local_name(block_reader &in, unsigned len)
{
    char scratch[256];
    bool first = true;
    while (len > 0) {
        unsigned n = len < sizeof scratch ? len : static_cast<unsigned>(sizeof scratch);
        int got = readbuf(in, scratch, n);
        if (got <= 0)
            return first ? ST_EOF : ST_OK;
        first = false;
        len -= static_cast<unsigned>(got);
        if (static_cast<unsigned>(got) < n)
            break;
    }
    return ST_OK;
}

// Outcomes of one member visit for the pass: on to the next member (the
// visit's step still to be ended, or ended by handing the member over), or
// the pass ends here (the status is final when the pipeline stopped it).
enum { VISIT_NEXT = 0, VISIT_END_PASS = 1, VISIT_HANDED = 2, VISIT_STOPPED = 3 };

// Position the input on a file offset the way seek_zipfile does, but report
// a block that cannot be read with the member's own message.
int seek_local(block_reader &in, long request, long member_no)
{
    if (seek_file_offset(in, request) != ST_OK) {
        errorf(OffsetMsg, member_no, "lseek", (request / INBUFSIZ) * INBUFSIZ);
        return ST_BADERR;
    }
    return ST_OK;
}

// The line that tells what is done with a member, under its output name.
void print_member_line(const options &opt, message_sink &msg, const local_file_hdr &lrec,
                       const member_info &member, const char *name)
{
    if (opt.tflag || opt.qflag)
        return;
    const char *tag = "";
    if (opt.aflag == 1) {
        const method_row *row = method_of(lrec.method);
        if (row && row->verbatim && lrec.uncompressed_size == 0)
            tag = "[empty] ";
        else
            tag = member.zip_says_text ? "[text]  " : "[binary]";
    }
    msg.outf(ExtractMsg, method_verb(lrec.method), shown(name).c_str(), tag,
             opt.cflag ? "\n" : "");
    msg.flush_out();
}

// The text of a member's line, for its worker to print once the member's
// file is made.
struct line_text final : message_sink {
    std::string &text;
    explicit line_text(std::string &t) : text(t) { text.clear(); }
    void out(const char *t) override { text += t; }
    void err(const char *) override {}
    void flush_out() override {}
    void flush_err() override {}
    bool data(int, const uint8_t *, size_t) override { return true; }
    int answer(char *, int) override { return 0; }
};

// The answer to the replace question for the output at filename (a
// NAMEBUFSIZ buffer); returns 1 to write, 0 to skip, 2 when the user typed
// a new name into it.  A status change for end
// of input goes into status.
template <class Status>
int ask_replace(const options &opt, dialogue &talk, Status &status, char *filename)
{
    char *const answerbuf = talk.answerbuf;
    for (;;) {
        errorf("replace %s? [y]es, [n]o, [A]ll, [N]one, [r]ename: ", shown(filename).c_str());
        std::fflush(stderr);
        if (!read_answer_line(answerbuf, ANSWERSIZ - 2)) {
            errorf(" NULL\n(assuming [N]one)\n");
            std::fflush(stderr);
            answerbuf[0] = 'N';
            answerbuf[1] = '\0';
            status.raise(ST_WARN);
        }
        switch (answerbuf[0]) {
        case 'y':
        case 'Y':
            return 1;
        case 'n':
            return 0;
        case 'A':
            talk.overwrite_all = 1;
            talk.overwrite_none = 0;
            return 1;
        case 'N':
            talk.overwrite_none = 1;
            talk.overwrite_all = 0;
            talk.force_flag = 0;
            return 0;
        case 'r':
        case 'R':
            do {
                errorf("new name: ");
                std::fflush(stderr);
                if (!read_answer_line(filename, opt.K_flag ? NAMEBUFSIZ - 1 : FILNAMSIZ - 1)) {
                    // End of input leaves nothing to name the file by: skip it
                    // rather than ask forever.
                    errorf("\n");
                    status.raise(ST_WARN);
                    return 0;
                }
            } while (filename[0] == '\0');
            return 2;
        default:
            // An empty line shows as the newline it was.
            errorf("error:  invalid response [%c]\n", answerbuf[0] ? answerbuf[0] : '\n');
            break;
        }
    }
}

// The status of a member taken back by the driver once everything before
// it is reported: nothing is behind it.  A name typed for it may be one
// that a member after it, in flight, has (or a directory of the path may
// be to go there): the members in flight are then written again, in
// order, after it, so that the later one finds the name taken, as in the
// serial run.
struct head_status {
    member_pipeline &pipe;
    int result = ST_OK;
    explicit head_status(member_pipeline &p) : pipe(p) {}
    void raise(int r)
    {
        if (r > result)
            result = r;
    }
    bool behind() const { return false; }
    bool settle() { return true; }
    bool in_flight(const char *path) const { return !pipe.redoing() && pipe.in_flight(path); }
    bool make_way()
    {
        pipe.write_again_in_order();
        return true;
    }
};

// The pipeline of the pass under way, whose members in flight no
// directory is made in place of (for a member taken back, as its status
// says).
member_pipeline *pass_in_flight = nullptr;
bool taking_back = false;

bool in_flight_now(const char *path)
{
    if (!pass_in_flight)
        return false;
    return taking_back ? head_status(*pass_in_flight).in_flight(path)
                       : pass_in_flight->in_flight(path);
}

// The pass's pipeline answers for the directories while it runs.
struct in_flight_guard {
    explicit in_flight_guard(member_pipeline &p)
    {
        pass_in_flight = &p;
        output_in_flight = in_flight_now;
    }
    ~in_flight_guard()
    {
        pass_in_flight = nullptr;
        output_in_flight = nullptr;
    }
};

// Where the member goes and whether it may be written: 1 to write, 0 to
// skip, -1 when a member before it stopped the pass.  With defer, where
// no question can come of the name the file is only reserved in out, for
// a worker to make; defer is left true when that was done.
template <class Status>
int output_decision(const options &opt, dialogue &talk, const local_file_hdr &lrec,
                    Status &status, bool &names_free, const member_info &member,
                    char *filename, output_file &out, bool &defer, int user_named = 0)
{
    for (;;) {
        int r = mapname(opt, member, filename, user_named);
        if (r == MAP_BUSY) {
            // A member in flight is to have its file where a directory of
            // the path would be made: the serial run would have found the
            // file there.
            if (!status.make_way())
                return -1;
            defer = false;
            r = mapname(opt, member, filename, user_named);
        }
        if (r == MAP_DIR_MADE || r == MAP_SKIP)
            return 0;
        if (r == MAP_LABEL_SKIP) {
            errorf("   skipping: %-22s  %svolume label\n", shown(filename).c_str(),
                   opt.volflag ? "hard disk " : "");
            return 0;
        }
        if (r > MAP_TRUNC) {
            status.raise(ST_ERR);
            return 0;
        }

        // A member in flight has this very name: it is looked at once that
        // one is finished, as the serial run finds it.
        if (status.in_flight(filename)) {
            if (!status.make_way())
                return -1;
            defer = false;
        }

        // Replacing without a question and with no date to compare: what
        // is there, if anything, makes no difference.
        if ((talk.overwrite_all || talk.force_flag) && !talk.overwrite_none && !opt.uflag &&
            !opt.fflag) {
            if (defer && !out.reserve(filename))
                defer = false;
            return 1;
        }
        // Where nothing is at the name yet, as with most members, creating
        // the file finds that out as well as a look would, and the look
        // costs about half what the creation does.  Only where the file is
        // created next anyway: an encrypted member may still be skipped
        // for its password, and an unknown method creates nothing.
        if (names_free && (!opt.fflag || user_named) && !member.is_encrypted && !member.is_link &&
            method_verb(lrec.method)) {
            if (defer && out.reserve(filename))
                return 1;
            defer = false;
            if (create_new_outfile(filename, out))
                return 1;
            names_free = false;
        }
        const bool may_defer = defer;
        defer = false;
        int e = check_for_newer(filename, member, lrec.mod_date, lrec.mod_time);
        if (e < 0)
            names_free = true;
        // An encrypted member whose name is free goes to a worker that
        // checks the password before it makes the file: a member refused
        // there is asked for in order, and its name has been looked at.
        if (e < 0 && may_defer && member.is_encrypted && (!opt.fflag || user_named)) {
            defer = out.reserve(filename);
            return 1;
        }
        // A name already there may be that of a member still being
        // written: it is compared and replaced only once the members
        // before are finished, as the serial run finds it.  (Without the
        // comparison, creating the file finds it out.)
        if (e >= 0 && status.behind()) {
            if (!status.settle())
                return -1;
            e = check_for_newer(filename, member, lrec.mod_date, lrec.mod_time);
        }
        if (e < 0)
            return (opt.fflag && !user_named) ? 0 : 1;
        if (talk.overwrite_none)
            return 0;
        if (e > 0 && opt.uflag && !user_named)
            return 0;
        if (talk.overwrite_all || talk.force_flag)
            return 1;
        if (!status.settle())
            return -1;
        int a = ask_replace(opt, talk, status, filename);
        if (a != 2)
            return a;
        user_named = 1;
    }
}

// One member of the block, m its record.  The member is read through the
// decode state's own input, from its local header on.
int visit_member(const options &opt, zipfile &zf, decode_state &ds, pass_state &pass,
                 long member_no, member_info &m)
{
    char *const filename = pass.path;
    ds.out_fd = -1;
    output_file &out = pass.out;
    out.release(false);
    member_pipeline &status = pass.pipe;
    dialogue &talk = *ds.talk;
    block_reader &in = member_input(ds);
    char sig[5];
    // The name and its terminator only: nothing reads the buffer past the
    // terminator, and zeroing its 64 KB for every member cost more than
    // the member's whole header work.
    const size_t name_len = strnlen(m.name.c_str(), NAMEBUFSIZ - 1);
    std::memcpy(filename, m.name.c_str(), name_len);
    filename[name_len] = '\0';

    long request = file_offset(m.local_offset) + zf.extra_bytes;
    if (request < 0) {
        errorf(SeekMsg, shown(zf.name).c_str(), ReportMsg);
        status.set(ST_BADERR);
        return VISIT_NEXT;
    }
    if (seek_local(in, request, member_no) != ST_OK) {
        status.set(ST_BADERR);
        return VISIT_NEXT;
    }
    if (read_sig(in, sig) <= 0) {
        errorf(OffsetMsg, member_no, "EOF", request);
        status.set(ST_BADERR);
        return VISIT_NEXT;
    }
    if (std::memcmp(sig, local_hdr_sig, 4) != 0) {
        errorf(OffsetMsg, member_no, "local header sig", request);
        status.set(ST_ERR);
        if (member_no == 0) {
            // The first member may show that the stored offsets already
            // count the bytes in front of the archive: try once without.
            errorf("  (attempting to re-compensate)\n");
            zf.extra_bytes = 0;
            int r = seek_zipfile(zf, in, file_offset(m.local_offset));
            if (r != ST_OK) {
                status.set(r);
                return VISIT_END_PASS;
            }
            int got = read_sig(in, sig);
            if (got <= 0 || std::memcmp(sig, local_hdr_sig, 4) != 0) {
                errorf(OffsetMsg, member_no, got <= 0 ? "EOF" : "local header sig",
                             request);
                status.set(ST_BADERR);
                return VISIT_NEXT;
            }
        }
    }

    ds.info = &m;
    ds.name = filename;
    end_cipher(ds);
    int r = process_local_file_hdr(ds);
    const local_file_hdr &lrec = ds.lrec;
    if (r != ST_OK) {
        errorf("\nfile #%ld:  bad local header\n", member_no);
        status.set(r);
        return VISIT_NEXT;
    }
    // The local name is only passed over: the central one names the member.
    r = skip_local_name(in, lrec.name_length);
    if (r != ST_OK) {
        status.raise(r);
        errorf(FilNamMsg, shown(filename).c_str(), "local");
        return VISIT_NEXT;
    }
    r = read_extra(in, lrec.extra_length, pass.local_extra);
    if (r != ST_OK) {
        status.raise(r);
        errorf(ExtFieldMsg, shown(filename).c_str(), "local");
        return VISIT_NEXT;
    }
    resolve_local_sizes(ds, pass.local_extra);
    if (m.aes_strength || m.aes_fault != AES_FIELD_OK) {
        // The data holds the salt, the verifier and the code around what
        // the real method decodes.
        int fault = m.aes_fault;
        if (fault == AES_FIELD_OK && ds.csize < aes_overhead(static_cast<int>(m.aes_strength)))
            fault = AES_DATA_SHORT;
        if (fault != AES_FIELD_OK) {
            errorf(AesFieldMsg, shown(filename).c_str(), aes_fault_text(fault));
            status.raise(ST_ERR);
            return VISIT_NEXT;
        }
        // The central entry's field names the method, as it does for the
        // listings.
        ds.lrec.method = static_cast<uint16_t>(m.aes_method);
    }

    long data_start = in.cur_zipfile_bufstart + (in.inptr - in.inbuf);
    long header_start = data_start - 4 - LREC_SIZE - lrec.name_length - lrec.extra_length;
    if (!claim_span(pass.member_spans, header_start, data_start + ds.csize)) {
        errorf(OverlapMsg, shown(filename).c_str());
        status.raise(ST_ERR);
        return VISIT_NEXT;
    }

    const bool to_file = !opt.tflag && !opt.cflag;
    const uint64_t most = static_cast<uint64_t>(m.central_ucsize) * (m.convert_text ? 2 : 1);
    // Whether a worker may take the member.  A link is made by the driver,
    // in order, once its data is checked.
    // An encrypted member may go too once the zipfile's password has opened
    // a member: under -t, -c and -p, and into a file when the driver can
    // check the password itself (the traditional cipher's 12 bytes).  An
    // AES member's check is the worker's, and a member it refuses must not
    // have made or replaced a file: into a file it goes only as one whose
    // file the worker makes, once the password has opened it.
    bool hand_encrypted = false;
    auto for_worker = [&] {
        return (!m.is_encrypted || hand_encrypted) && !(to_file && m.is_link) &&
               !(to_file && pass.file_size_limit >= 0 &&
                 most > static_cast<uint64_t>(pass.file_size_limit)) &&
               !(pass.last_member && !status.behind() && m.central_csize >= LARGE_MEMBER) &&
               !needs_the_driver_alone(ds, m, status.threads()) &&
               !(opt.threads > 1 && chunked_inflate::forced_chunk_bytes() > 0) && status.ready();
    };
    // The job of a member handed over, with the input at its data.
    auto new_job = [&] {
        std::unique_ptr<member_job> job = status.new_job();
        job->info = m;
        job->name = filename;
        job->lrec = lrec;
        job->csize = ds.csize;
        job->ucsize = ds.ucsize;
        job->zip_fd = zf.fd;
        job->password = hand_encrypted ? talk.key : nullptr;
        if (hand_encrypted)
            job->input = pass.data_place;
        else
            save_place(in, job->input);
        job->create = false;
        // Only a create job carries its line (a job is used again).
        job->line.clear();
        if (to_file)
            job->mtime = dos_to_unix_time(lrec.mod_date, lrec.mod_time);
        return job;
    };

    const bool key_known = m.is_encrypted && talk.key && talk.key_fits && !talk.newzip;
    if (to_file) {
        hand_encrypted = key_known && m.aes_strength;
        // Under -f and -u every name is compared first.
        bool defer = !opt.fflag && !opt.uflag && method_verb(lrec.method) && for_worker();
        int d = output_decision(opt, talk, lrec, status, pass.names_free, m, filename, out,
                                defer);
        if (d < 0)
            return VISIT_STOPPED;
        if (d == 0)
            return VISIT_NEXT;
        if (!defer)
            hand_encrypted = false;
        if (defer) {
            // The worker makes the file; its line comes once it has.
            talk.disk_full = 0;
            if (hand_encrypted)
                save_place(in, pass.data_place);
            std::unique_ptr<member_job> job = new_job();
            job->create = true;
            job->replace = (talk.overwrite_all || talk.force_flag) && !talk.overwrite_none;
            line_text line(job->line);
            print_member_line(opt, line, lrec, m, filename);
            job->out = std::move(out);
            return status.hand_over(std::move(job)) ? VISIT_HANDED : VISIT_STOPPED;
        }
    }

    // The traditional check is 12 bytes: the driver makes it, and a member
    // it refuses is asked for here, in order.  The AES key derivation costs
    // half a millisecond: the worker makes it, and gives back a member it
    // refuses, which the driver then asks for in order.
    const long data_csize = ds.csize;
    if (key_known && (!to_file || !m.aes_strength)) {
        hand_encrypted = true;
        if (!for_worker()) {
            hand_encrypted = false;
        } else {
            save_place(in, pass.data_place);
            if (!m.aes_strength) {
                hand_encrypted = decrypt_with(ds, talk.key) == 0;
                end_cipher(ds);
                if (!hand_encrypted)
                    resume_place(in, zf.fd, pass.data_place, in.ra_end);
                ds.csize = data_csize;
            }
        }
    }
    if (m.is_encrypted && !hand_encrypted) {
        // The password is asked in order, and the member decoded here.
        if (!status.settle())
            return VISIT_STOPPED;
        in.ra_end = 0;
        r = decrypt(ds, zf.name);
        if (r == ST_MEMLOW) {
            errorf("   skipping: %-22s  unable to get password\n", shown(filename).c_str());
            status.raise(ST_MEMLOW);
            return VISIT_NEXT;
        }
        if (r != 0) {
            errorf("   skipping: %-22s  incorrect password\n", shown(filename).c_str());
            ++pass.badpwd_count;
            return VISIT_NEXT;
        }
    }

    talk.disk_full = 0;
    if (for_worker()) {
        bool decode = false;
        r = start_member(opt, ds, out, decode, !status.behind(), !hand_encrypted);
        if (r == START_NAME_TAKEN) {
            if (!status.settle())
                return VISIT_STOPPED;
            r = start_member(opt, ds, out, decode, true, !hand_encrypted);
        }
        status.raise(r);
        if (!decode)
            return VISIT_NEXT;
        if (!status.ready()) {
            // A write failed in a member decoded ahead: from here on the
            // driver writes each member itself, after those before it.
            if (!status.settle()) {
                out.release(true);
                return VISIT_STOPPED;
            }
            in.ra_end = 0;
            if (hand_encrypted) {
                // Asked for in order after all.
                resume_place(in, zf.fd, pass.data_place, 0);
                ds.csize = data_csize;
                r = decrypt(ds, zf.name);
                if (r != 0) {
                    errorf("   skipping: %-22s  %s\n", shown(filename).c_str(),
                           r == ST_MEMLOW ? "unable to get password" : "incorrect password");
                    if (r == ST_MEMLOW)
                        status.raise(ST_MEMLOW);
                    else
                        ++pass.badpwd_count;
                    return VISIT_NEXT;
                }
                announce_member(opt, ds);
            }
            status.raise(decode_and_close(opt, ds, out));
            return talk.disk_full == 2 ? VISIT_END_PASS : VISIT_NEXT;
        }
        if (const method_row *row = method_of(lrec.method);
            row && row->verbatim && !to_file && !m.is_encrypted) {
            // A stored member costs less to check here, from the bytes the
            // driver has read already, than to hand over.  Its messages
            // (and, under -c and -p, its data) are held with the step's; a
            // large one under -c or -p waits for the members before it and
            // goes straight out.
            if (opt.cflag && ds.csize > STORED_HELD_MAX && !status.settle())
                return VISIT_STOPPED;
            in.ra_end = 0;
            status.raise(decode_member(opt, ds));
            return VISIT_NEXT;
        }
        std::unique_ptr<member_job> job = new_job();
        if (to_file) {
            job->out = std::move(out);
            ds.out_fd = -1;
        }
        return status.hand_over(std::move(job)) ? VISIT_HANDED : VISIT_STOPPED;
    }

    // The driver decodes the member itself, after everything before it.
    if (!status.settle()) {
        out.release(true);
        return VISIT_STOPPED;
    }
    in.ra_end = 0;
    bool decode = false;
    r = start_member(opt, ds, out, decode);
    // Alone in flight: the member may take the threads for its chunks.
    ds.chunk_threads = opt.threads > 1 ? opt.chunk_threads : 0;
    if (decode)
        r = decode_and_close(opt, ds, out);
    ds.chunk_threads = 0;
    status.raise(r);
    if (talk.disk_full == 2)
        return VISIT_END_PASS;
    return VISIT_NEXT;
}

// A member whose file its worker was to make and could not (the name
// taken, or the creation failed), once every member before it is
// reported: what the serial run does when the creation of a new file has
// failed, or under -o when it replaces.  Its messages go straight out, and
// the member, when it is to be decoded, has its file open in j.out.
int take_back(const options &opt, dialogue &talk, pass_state &pass, member_job &j,
              decode_state &ds, bool &decode)
{
    decode = false;
    char *const filename = pass.taken_path;
    const size_t n = j.name.size() < NAMEBUFSIZ - 1 ? j.name.size() : NAMEBUFSIZ - 1;
    std::memcpy(filename, j.name.data(), n);
    filename[n] = '\0';
    const member_info &member = j.info;
    const local_file_hdr &lrec = j.lrec;
    ds.info = &j.info;
    ds.name = filename;
    ds.lrec = j.lrec;
    head_status status(*pass_in_flight);
    int d = 1;
    if (!j.replace) {
        pass.names_free = false;
        const int e = check_for_newer(filename, member, lrec.mod_date, lrec.mod_time);
        if (e < 0)
            pass.names_free = true;
        else if (talk.overwrite_none)
            d = 0;
        else if (!talk.overwrite_all && !talk.force_flag)
            d = ask_replace(opt, talk, status, filename);
        if (d == 2) {
            bool defer = false;
            taking_back = true;
            d = output_decision(opt, talk, lrec, status, pass.names_free, member, filename, j.out,
                                defer, 1);
            taking_back = false;
        }
    }
    j.name = filename;
    if (d == 1)
        status.raise(start_member(opt, ds, j.out, decode, true));
    return status.result;
}

// Where the driver's reads for the headers of members i.. of the block
// (j of them) may stop while workers read the members' data: past the last
// local header of the run of small members that starts at member i's and
// fits in one read-ahead, so that one read serves their headers, and the
// data of larger ones is neither read twice nor copied for nothing.
long headers_end(const zipfile &zf, const member_info *info, int i, int j)
{
    constexpr long HEADER_ROOM = 2048;
    // Past this much data between two headers a read of its own for the
    // next header costs less than copying the data.
    constexpr long RUN_GAP = 8192;
    const long first = file_offset(info[i].local_offset) + zf.extra_bytes;
    long end = first + HEADER_ROOM;
    for (int k = i + 1; k < j; ++k) {
        const long at = file_offset(info[k].local_offset) + zf.extra_bytes;
        if (at < first || at - first >= block_reader::READ_AHEAD - HEADER_ROOM || at > end + RUN_GAP)
            break;
        if (at + HEADER_ROOM > end)
            end = at + HEADER_ROOM;
    }
    return end;
}

const char *plural(unsigned n)
{
    return n == 1 ? "" : "s";
}

} // namespace

int extract_or_test_files(const options &opt, zipfile &zf, decode_state &ds)
{
    block_reader &in = zf.central;
    char sig[5];
    ds.talk->newzip = 1;
    int status = ST_OK;
    long member_no = -1;
    long block_no = 0;
    pass_state pass(opt, status);
    member_pipeline &pipe = pass.pipe;
    member_info *const info = pass.info;
    zip_entry &entry = pass.entry;
    central_walk walk(opt, zf, walk_names::FOLDED, true, true);
    pipe.set_dialogue(ds.talk, zf.name);
    in_flight_guard in_flight(pipe);
    pipe.set_take_back([&](member_job &j, decode_state &here, bool &decode) {
        return take_back(opt, *ds.talk, pass, j, here, decode);
    });

    char *pattern_hit = opt.filespecs > 0 ? static_cast<char *>(std::calloc(opt.filespecs, 1)) : nullptr;
    char *xpattern_hit = opt.xfilespecs > 0 ? static_cast<char *>(std::calloc(opt.xfilespecs, 1)) : nullptr;
    // Without the flag arrays the unmatched-pattern report is not made.
    bool report_patterns = (opt.filespecs == 0 || pattern_hit) && (opt.xfilespecs == 0 || xpattern_hit);

    // Ends the pass early: the status is complete once everything before
    // the stop is reported.
    auto stop_pass = [&] {
        pipe.finish();
        std::free(pattern_hit);
        std::free(xpattern_hit);
        return status;
    };

    while (walk.entries_left() > 0) {
        int j = 0;
        // Reading a block of the central directory is a step of its own:
        // what it says comes after the members of the block before.
        if (!pipe.begin_step())
            return stop_pass();
        while (walk.entries_left() > 0 && j < DIR_BLOCK) {
            if (walk.next(entry) == central_walk::FAULT) {
                if (walk.fault_in_parts())
                    pipe.raise(walk.fault());
                else
                    pipe.set(walk.fault());
                break;
            }
            if (walk.warned()) {
                pipe.raise(ST_WARN);
                walk.clear_warning();
            }
            int r = walk.comment(entry, SKIP);
            if (r != ST_OK) {
                pipe.raise(r);
                if (r > ST_WARN) {
                    errorf(CommentMsg, shown(entry.name.c_str()).c_str());
                    break;
                }
            }
            if (select_member(opt, entry.name.c_str(), entry.lowercase_name, pattern_hit,
                              xpattern_hit)) {
                int kept = store_info(opt, *ds.talk, entry, info[j], &pipe);
                if (kept < 0)
                    return stop_pass();
                if (kept)
                    ++j;
                else
                    ++pass.skipped_count;
            }
        }
        if (!pipe.end_step())
            return stop_pass();

        // Visit the block; the central directory's reader stays where it is.
        for (int i = 0; i < j; ++i) {
            member_no = block_no * DIR_BLOCK + i;
            if (!pipe.begin_step())
                return stop_pass();
            if (pipe.parallel())
                member_input(ds).ra_end = headers_end(zf, info, i, j);
            pass.last_member = walk.entries_left() == 0 && i == j - 1;
            int v = visit_member(opt, zf, ds, pass, member_no, info[i]);
            if (between_members)
                between_members();
            if (v == VISIT_STOPPED || (v != VISIT_HANDED && !pipe.end_step()) ||
                v == VISIT_END_PASS)
                return stop_pass();
        }
        ++block_no;
    }
    if (!pipe.finish())
        return stop_pass();
    pass.badpwd_count += pipe.refused_passwords();


    if (report_patterns)
        report_unmatched(opt, pattern_hit, xpattern_hit);
    std::free(pattern_hit);
    std::free(xpattern_hit);

    int got = read_sig(in, sig);
    if (got <= 0)
        status = ST_EOF;
    if (got <= 0 || !ends_central_dir(zf, sig)) {
        errorf("%s", EndSigMsg);
        errorf("%s", ReportMsg);
        if (status == ST_OK)
            status = ST_WARN;
    }

    if (opt.tflag && opt.qflag < 2) {
        long tested = member_no + 1 - static_cast<long>(pass.badpwd_count);
        if (status != ST_OK)
            std::printf("At least one %serror was detected in %s.\n",
                        status == ST_WARN ? "warning-" : "", shown(zf.name).c_str());
        else if (tested == 0)
            std::printf("Caution:  zero files tested in %s.\n", shown(zf.name).c_str());
        else if (opt.process_all_files && pass.skipped_count == 0 && pass.badpwd_count == 0)
            std::printf("No errors detected in compressed data of %s.\n", shown(zf.name).c_str());
        else
            std::printf("No errors detected in %s for the %ld file%s tested.\n",
                        shown(zf.name).c_str(), tested, tested == 1 ? "" : "s");
        if (pass.skipped_count > 0)
            std::printf("%u file%s skipped because of unsupported compression or encoding.\n",
                        pass.skipped_count, plural(pass.skipped_count));
        if (pass.badpwd_count > 0)
            std::printf("%u file%s skipped because of incorrect password.\n", pass.badpwd_count,
                        plural(pass.badpwd_count));
    }

    if ((pass.skipped_count || pass.badpwd_count) && status == ST_OK)
        status = ST_WARN;
    return status;
}

int store_info(const options &opt, dialogue &talk, const zip_entry &e, member_info &m,
               member_pipeline *pipe)
{
    char *const answerbuf = talk.answerbuf;
    const char *const name = e.name.c_str();
    m.host_system = e.host_system;
    m.lowercase_name = e.lowercase_name;
    m.is_volume_label = e.is_volume_label;
    m.is_encrypted = e.flags & 1;
    m.has_descriptor = (e.flags >> 3) & 1;
    m.zip_says_text = e.internal_attr & 1;
    m.central_crc = e.crc32;
    m.central_csize = e.compressed_size;
    m.central_ucsize = e.uncompressed_size;
    m.convert_text = opt.aflag == 0 ? 0 : opt.aflag == 1 ? m.zip_says_text : 1;

    m.aes_version = 0;
    m.aes_strength = 0;
    m.aes_fault = AES_FIELD_OK;
    // Schemes whose keys this program cannot have: refused before any
    // question about them.
    if ((e.flags & 1) && (e.flags & GPF_STRONG)) {
        errorf(StrongMsg, shown(name).c_str());
        return 0;
    }
    if (e.flags & GPF_CENTRAL_ENCRYPTED) {
        errorf(CentralCryptMsg, shown(name).c_str());
        return 0;
    }
    // An AES member is decoded by the method its field names.  A field
    // that cannot be used damages the member: that is said when it is
    // visited, in order.
    unsigned method = e.method;
    if (QELVO_HAVE_NETTLE && method == AES_METHOD && m.is_encrypted) {
        aes_field f;
        m.aes_fault = aes_find_field(e.extra.data(), e.extra.size(), f);
        if (m.aes_fault == AES_FIELD_OK) {
            m.aes_version = static_cast<unsigned>(f.version);
            m.aes_strength = static_cast<unsigned>(f.strength);
            m.aes_method = f.method;
            method = f.method;
        }
    }

    // A later method that is known but not decoded here is named, whatever
    // the version its member needs.
    const method_row *row = method_of(method);
    if (m.aes_fault == AES_FIELD_OK && later_method(row) && !method_decoded(row)) {
        errorf(row->decode ? NotBuiltMsg : UnsupportedMsg, shown(name).c_str(), method,
               row->report_name);
        return 0;
    }

    unsigned v = e.version_needed[0];
    if (e.version_needed[1] == 2) {
        if (v > VMS_VERSION) {
            errorf(VersionMsg, shown(name).c_str(), "VMS", v / 10, v % 10, VMS_VERSION / 10,
                         VMS_VERSION % 10);
            return 0;
        }
        if (!opt.tflag && !talk.force_flag) {
            if (pipe && !pipe->settle())
                return -1;
            errorf("\n%s:  stored in VMS format.  Extract anyway? (y/n) ", shown(name).c_str());
            std::fflush(stderr);
            if (!read_answer_line(answerbuf, ANSWERSIZ - 2))
                answerbuf[0] = '\0';
            if (answerbuf[0] != 'y' && answerbuf[0] != 'Y')
                return 0;
        }
    } else if (const unsigned highest = version_decoded(row);
               v > highest && v != ZIP64_VERSION && m.aes_fault == AES_FIELD_OK &&
               !(m.aes_strength && v <= AES_VERSION)) {
        errorf(VersionMsg, shown(name).c_str(), "PK", v / 10, v % 10, highest / 10,
               highest % 10);
        return 0;
    }

    if (m.aes_fault == AES_FIELD_OK && !method_verb(method)) {
        errorf(ComprMsg, shown(name).c_str(), method);
        return 0;
    }

    mapattr(opt, e, m);
    m.local_offset = e.local_header_offset;
    m.name = e.name;
    return 1;
}

int extract_or_test_member(const options &opt, decode_state &ds)
{
    output_file out;
    bool decode = false;
    int r = start_member(opt, ds, out, decode);
    if (!decode)
        return r;
    return decode_and_close(opt, ds, out);
}

int decode_and_close(const options &opt, decode_state &ds, output_file &out)
{
    int r = decode_member(opt, ds);
    if (!opt.tflag && !opt.cflag) {
        // A member the user chose to stop keeps what was written, unfinished.
        if (ds.info->is_link) {
            if (r < ST_ERR && ds.talk->disk_full != 2) {
                const int l = make_symbolic_link(ds.out_fd, *ds.info, ds.name, ds.lrec.mod_date,
                                                 ds.lrec.mod_time);
                r = r > l ? r : l;
            } else {
                drop_link_buffer(ds.out_fd);
            }
        } else {
            if (ds.talk->disk_full == 2)
                out.close_unfinished();
            else
                out.finish(ds.info, ds.info->has_true_time
                                        ? 0
                                        : dos_to_unix_time(ds.lrec.mod_date, ds.lrec.mod_time));
            out.release(false);
            ds.out_fd = -1;
        }
    }
    return r;
}

int start_member(const options &opt, decode_state &ds, output_file &out, bool &decode,
                 bool replace, bool announce)
{
    message_sink &msg = *ds.msg;
    const local_file_hdr &lrec = ds.lrec;
    const member_info &member = *ds.info;
    decode = false;

    const char *verb = method_verb(lrec.method);

    // The method is known before any output is opened: a member that
    // cannot be decoded creates no file and leaves an old one alone.
    if (opt.tflag) {
        if (announce)
            announce_member(opt, ds);
    } else if (verb && !opt.cflag && member.is_link) {
        // The target is checked whole before anything is made: a member
        // declaring more than a target can hold is not read.
        if (member.central_ucsize > static_cast<uint64_t>(KEPT_LINK_MAX)) {
            msg.errf("warning:  symbolic link not made, target longer than %d bytes:  %s\n",
                     KEPT_LINK_MAX, shown(ds.name).c_str());
            return ST_WARN;
        }
        ds.out_fd = open_link_buffer();
        if (ds.out_fd < 0) {
            msg.errf("\nerror:  cannot create %s\n", shown(ds.name).c_str());
            return ST_DISK;
        }
    } else if (verb && !opt.cflag) {
        int o = open_outfile(ds.name, out, replace);
        if (o == 2)
            return START_NAME_TAKEN;
        if (o)
            return ST_DISK;
        ds.out_fd = out.fd();
    } else if (verb) {
        // Standard output takes raw bytes through its descriptor; nothing
        // buffered may follow them out of order.
        msg.flush_out();
        ds.out_fd = fileno(stdout);
    }
    if (!verb) {
        msg.errf("%s:  unknown compression method\n", shown(ds.name).c_str());
        return ST_WARN;
    }
    if (!opt.tflag && announce)
        announce_member(opt, ds);
    decode = true;
    return ST_OK;
}

void announce_member(const options &opt, decode_state &ds)
{
    message_sink &msg = *ds.msg;
    if (!opt.tflag) {
        print_member_line(opt, msg, ds.lrec, *ds.info, ds.name);
    } else if (!opt.qflag) {
        msg.outf(ExtractMsg, "testing", shown(ds.name).c_str(), "", "");
        msg.flush_out();
    }
}
