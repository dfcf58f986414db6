// libFuzzer target for decryption with the right password: the input holds
// a password and a zipfile, and every encrypted member of the zipfile's
// first central block is decrypted with that password and tested (or
// written to /dev/null), so that the password check, the decryption of the
// buffered and the refilled bytes and the decoding of decrypted data are
// all reached.
//
// The password dialogue reads the terminal, and the extraction pass forgets
// the password at the start of each zipfile; so the target walks the
// central directory and visits the members itself, with the program's own
// header readers, and hands decrypt() the input's password as the password
// typed last.  A wrong one then ends at once: the target has no terminal,
// and one empty answer at start-up has already told the dialogue to ask no
// more.
//
// Members of the AES format (method 99) are visited too, through their
// real method, with the same password.
//
// Input: byte 0, bit 0: -c (written through the output stream to
// /dev/null) instead of -t; bits 1-2: aflag 0, 1, 2, 2; bit 3: -q; bit 4:
// -U; bit 5: the password comes from a descriptor (QELVO_PASSWORD_FD)
// instead; byte 1: the password's length (at most 80; from a descriptor,
// any length up to 255, line ends and all, so that the line reading and
// its limit are reached), the password, then the zipfile.
//
// Run:   ./build-fuzz/tests/fuzz/fuzz_crypt -close_fd_mask=2 -artifact_prefix=$PWD/
//            corpus/fuzz_crypt
#include <sys/mman.h>

#include "fuzz_support.h"
#include "decode/aes_crypt.h"
#include "archive/central_walk.h"
#include "../run_options.h"
#include "../decode_harness.h"

using namespace fuzz_support;

namespace {

constexpr int PASSWORD_MAX = 80;
int archive_fd = -1;
int password_fd = -1;
char archive_name[] = "crypt.zip";

// The last plain byte of a 12-byte header of zeros decrypted with pw.
unsigned check_byte(const char *pw)
{
    uint32_t keys[3];
    init_keys(keys, pw);
    unsigned plain = 0;
    for (int i = 0; i < 12; ++i) {
        plain = static_cast<unsigned>(decrypt_byte(keys));
        update_keys(keys, static_cast<int>(plain));
    }
    return plain;
}

// The dialogue lasts for the whole process, as it would for a run: the
// empty answer it got at start-up is remembered.
member_harness *harness;

void setup_once()
{
    if (archive_fd >= 0)
        return;
    setup_process();
    archive_fd = memfd_create("archive", 0);
    password_fd = memfd_create("password", 0);
    if (archive_fd < 0 || password_fd < 0)
        fail("memfd_create");
    harness = new member_harness;
    decode_state &ds = harness->ds;
    dialogue &talk = harness->talk;
    reset_options();
    talk.key = static_cast<char *>(std::malloc(PASSWORD_MAX + 1));

    // One wrong password with no terminal: the dialogue gets its empty
    // answer, and every later wrong password is refused without a prompt.
    std::strcpy(talk.key, "x");
    const uint8_t zeros[12] = {};
    if (ftruncate(archive_fd, 0) != 0 || pwrite(archive_fd, zeros, 12, 0) != 12)
        fail("cannot write the archive");
    harness->start(archive_fd, 12, 0, 1, 0);
    unsigned c = 0;
    while (c == check_byte("x") || c == check_byte(""))
        ++c;
    ds.lrec.crc32 = c << 24;
    ds.name = "";
    talk.newzip = 0;
    if (decrypt(ds, archive_name) != 1 || !talk.key || talk.key[0] != '\0')
        fail("the password dialogue did not end on an empty answer");
}

void visit_encrypted_members(zipfile &zf)
{
    block_reader &central = zf.central;
    decode_state &ds = harness->ds;
    dialogue &talk = harness->talk;
    char sig[5];
    if (find_end_central_dir(run_opt, zf, zf.ziplen < 66000 ? zf.ziplen : 66000) != ST_OK)
        return;
    zf.extra_bytes = zf.real_ecrec_offset - zf.expect_ecrec_offset;
    const long cdir_offset = file_offset(zf.cdir_offset);
    if (seek_zipfile(zf, central, cdir_offset) != ST_OK ||
        readbuf(central, sig, 4) != 4 || std::memcmp(sig, central_hdr_sig, 4) != 0) {
        zf.extra_bytes = 0;
        if (seek_zipfile(zf, central, cdir_offset) != ST_OK)
            return;
    } else if (seek_zipfile(zf, central, cdir_offset) != ST_OK) {
        return;
    }

    static member_info info[DIR_BLOCK];
    zip_entry e;
    central_walk walk(run_opt, zf, walk_names::FOLDED, false, false);
    int n = 0;
    while (n < DIR_BLOCK && walk.next(e) == central_walk::ENTRY &&
           walk.comment(e, SKIP) <= ST_WARN) {
        if (store_info(run_opt, talk, e, info[n]) && info[n].is_encrypted)
            ++n;
    }

    std::vector<uint8_t> local_extra;
    const std::string password = talk.key ? talk.key : "";
    const bool from_fd = talk.password_fd >= 0;
    for (int i = 0; i < n; ++i) {
        member_info *const m = &info[i];
        ds.info = m;
        ds.name = m->name.c_str();
        end_cipher(ds);
        const long request = file_offset(m->local_offset) + zf.extra_bytes;
        if (request < 0 || seek_file_offset(member_input(ds), request) != ST_OK ||
            readbuf(member_input(ds), sig, 4) != 4 || std::memcmp(sig, local_hdr_sig, 4) != 0 ||
            process_local_file_hdr(ds) != ST_OK ||
            do_string(run_opt, member_input(ds), ds.lrec.name_length, SKIP) > ST_WARN ||
            read_extra(member_input(ds), ds.lrec.extra_length, local_extra) != ST_OK)
            continue;
        resolve_local_sizes(ds, local_extra);
        // A member of the AES format decodes by the method its field names;
        // a damaged one is refused before any password, as the driver does.
        if (m->aes_fault != 0)
            continue;
        if (m->aes_strength) {
            if (ds.csize < aes_overhead(static_cast<int>(m->aes_strength)))
                continue;
            ds.lrec.method = static_cast<uint16_t>(m->aes_method);
        }
        if (!from_fd)
            std::strcpy(talk.key, password.c_str());
        talk.newzip = 0;
        if (decrypt(ds, zf.name) != 0)
            continue;
        talk.disk_full = 0;
        extract_or_test_member(run_opt, ds);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setup_once();
    byte_reader in{data, size};
    const uint8_t select = in.take();
    const bool from_fd = select & 0x20;
    const unsigned len = in.take();
    std::string password = in.take_string(from_fd ? len : len % (PASSWORD_MAX + 1));
    dialogue &talk = harness->talk;
    // The descriptor's line is read at the first encrypted member, once;
    // it may leave the dialogue without a password buffer.
    talk.password_fd = -1;
    talk.password_read = 0;
    if (!talk.key)
        talk.key = static_cast<char *>(std::malloc(PASSWORD_MAX + 1));
    if (from_fd) {
        if (ftruncate(password_fd, 0) != 0 ||
            pwrite(password_fd, password.data(), password.size(), 0) !=
                static_cast<ssize_t>(password.size()))
            fail("cannot write the password");
        lseek(password_fd, 0, SEEK_SET);
        talk.password_fd = password_fd;
    }
    password.resize(std::strlen(password.c_str()));
    if (ftruncate(archive_fd, 0) != 0 ||
        (in.n && pwrite(archive_fd, in.p, in.n, 0) != static_cast<ssize_t>(in.n)))
        fail("cannot write the archive");
    lseek(archive_fd, 0, SEEK_SET);

    reset_options();
    wildzipfn = archive_name;
    if (select & 1)
        cflag = 1;
    else
        tflag = 1;
    static const int aflags[] = {0, 1, 2, 2};
    aflag = aflags[(select >> 1) & 3];
    qflag = (select >> 3) & 1;
    U_flag = (select >> 4) & 1;
    // Each input is a zipfile of its own, its readers holding no block.
    zipfile zf;
    zf.name = archive_name;
    zf.fd = archive_fd;
    zf.ziplen = static_cast<long>(in.n);
    zf.central.open(archive_fd);
    zf.central.cur_zipfile_bufstart = 0;
    member_input(harness->ds).open(archive_fd);
    // From a descriptor the line may be longer than the buffer, which the
    // dialogue then fills itself.
    if (from_fd)
        talk.key[0] = '\0';
    else
        std::strcpy(talk.key, password.c_str());

    visit_encrypted_members(zf);
    std::fflush(stdout);
    return 0;
}
