// The member pipeline: the driver's held steps, the workers and the tapes.
#include "archive/pipeline.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <system_error>

#include "host/msdos.h"

// One stdio call of a member's report, to be made again in order.
struct tape_entry {
    enum kind_t : uint8_t { OUT, ERR, FLUSH_OUT, FLUSH_ERR, DATA } kind;
    std::string text;
};

namespace {

void raise_to(int &status, int r)
{
    if (r > status)
        status = r;
}

// How long an idle worker watches for the next member before it sleeps;
// the last one awake watches longer, since while the driver is the slower
// side (creating files) waking a worker for every few members would cost
// it more than the files.
constexpr int SPIN_MICROSECONDS = 500;
constexpr int LAST_AWAKE_SPIN_MICROSECONDS = 20000;
constexpr int YIELD_MICROSECONDS = 10;

inline void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

// Every byte of standard output a held member may have before its worker
// waits for the driver to write them, shared among the steps in flight: a
// large member behind the head may take most of it while the small ones
// around it finish.
constexpr size_t DATA_ROOM_TOTAL = 16u << 20;
constexpr size_t DATA_BATCH = 128u << 10;
// The decoders hand their output over in pieces of at most a window.
constexpr size_t DATA_PIECE_MAX = 64u << 10;
// The member at the head streams: its worker may run this far ahead of the
// driver's writes, so that it seldom waits for the driver to wake.
constexpr size_t HEAD_DATA_ROOM = 4u << 20;
// ... in larger pieces: each hand-over wakes the driver, and a wake-up
// costs the worker as much as decoding some 10 KB.
constexpr size_t HEAD_DATA_BATCH = 1u << 20;

// Lanes past this many would spread the creations over more directories
// than the members in flight usually span.
constexpr size_t LANES_MAX = 16;

}  // namespace

// A step of the pass that is not yet reported.  Before its member is
// handed over only the driver touches it; after, its tape and results are
// shared with the worker and guarded by its own lock, so that workers never
// wait for one another.
struct pass_slot {
    std::vector<tape_entry> tape;
    size_t next = 0;            // the first entry not yet replayed
    size_t held_end = 0;        // the entries the driver held, before its worker's
    status_effect effect;
    std::unique_ptr<member_job> job;
    size_t lane = 0;            // the lane it was handed over in (not a large one)
    size_t seq = 0;             // ... and its place there
    // Its place in archive order among the members handed over; read by
    // workers choosing a lane, even as the slot is served again.
    std::atomic<size_t> order{0};
    bool big = false;           // it waits among the large members instead
    std::mutex lock;
    std::condition_variable to_driver;  // the tape grew, the end
    std::condition_variable to_worker;  // room for data, a cancel
    bool done = false;          // nothing more comes
    // Its worker found that the password it was given does not open the
    // member: nothing of it was decoded, and the driver asks for one in
    // order.  From there on the driver decodes every member itself, so
    // that each later one meets the password the dialogue leaves, as in
    // the serial run.
    bool given_back = false;
    bool cut = false;           // stopped before its end: nothing of it is reported
    bool create_failed = false; // its worker could not make its file: nothing was done
    int result = ST_OK;
    int disk_full = 0;
    size_t data_held = 0;       // bytes of DATA entries not yet written
    bool room_wait = false;     // its worker waits for room in the pool
    // The driver writes its data as it comes; read by the worker unlocked
    // for the size of its next piece.
    std::atomic<bool> at_head{false};
};

// The messages of a step, onto its tape: the driver's while it holds the
// step back, a worker's for the member it decodes.  A worker keeps its
// messages until the member ends, or until data must reach the driver.
struct member_pipeline::tape_sink final : message_sink {
    member_pipeline &pipe;
    const bool shared;
    pass_slot *slot = nullptr;
    std::vector<tape_entry> kept;
    size_t kept_data = 0;       // bytes of the kept DATA entries

    tape_sink(member_pipeline &p, bool worker_side) : pipe(p), shared(worker_side) {}

    void put(tape_entry::kind_t kind, const char *text)
    {
        (shared ? kept : slot->tape).push_back(tape_entry{kind, text});
    }

    // Under the slot's lock: the kept entries go onto the tape.
    void publish()
    {
        for (tape_entry &e : kept)
            slot->tape.push_back(std::move(e));
        kept.clear();
        slot->data_held += kept_data;
        pipe.data_pooled_.fetch_add(kept_data, std::memory_order_seq_cst);
        kept_data = 0;
    }

    size_t batch() const
    {
        return slot->at_head.load(std::memory_order_relaxed) ? HEAD_DATA_BATCH : DATA_BATCH;
    }

    void out(const char *text) override { put(tape_entry::OUT, text); }
    void err(const char *text) override { put(tape_entry::ERR, text); }
    void flush_out() override { put(tape_entry::FLUSH_OUT, ""); }
    void flush_err() override { put(tape_entry::FLUSH_ERR, ""); }

    // Data is gathered into pieces of DATA_BATCH bytes before the driver
    // sees it: one hand-over, and one write, per piece.
    bool data(int, const uint8_t *bytes, size_t n) override
    {
        std::vector<tape_entry> &tape = shared ? kept : slot->tape;
        if (tape.empty() || tape.back().kind != tape_entry::DATA) {
            tape.push_back(tape_entry{tape_entry::DATA, {}});
            // A piece grown by doubling would be copied twice over; a member
            // that declares less than a piece grows its own.
            if (shared && slot->job->ucsize >= static_cast<long>(DATA_BATCH)) {
                const size_t size = batch() + DATA_PIECE_MAX;
                if (n <= DATA_PIECE_MAX)
                    tape.back().text = pipe.spare_data(size);
                tape.back().text.reserve(size);
            }
        }
        tape.back().text.append(reinterpret_cast<const char *>(bytes), n);
        if (!shared)
            return true;
        kept_data += n;
        if (kept_data < batch())
            return true;
        {
            std::unique_lock<std::mutex> g(slot->lock);
            auto room = [&] {
                return (slot->at_head ? slot->data_held < HEAD_DATA_ROOM
                                      : pipe.data_pooled_.load(std::memory_order_seq_cst) <
                                            DATA_ROOM_TOTAL) ||
                       pipe.cancel_;
            };
            if (!room()) {
                // Announced before the pool is looked at again, so that the
                // driver, which empties the pool before it looks for waiters,
                // either finds this one or leaves room it sees.
                slot->room_wait = true;
                pipe.room_waiters_.fetch_add(1, std::memory_order_seq_cst);
                slot->to_worker.wait(g, room);
                pipe.room_waiters_.fetch_sub(1, std::memory_order_seq_cst);
                slot->room_wait = false;
            }
            if (pipe.cancel_) {
                kept.clear();   // nobody will read it
                kept_data = 0;
                return true;
            }
            publish();
        }
        slot->to_driver.notify_one();
        return true;
    }

    // The driver asks only once settled; a worker never asks (a failed
    // write stops its member, which the driver writes again).
    int answer(char *buf, int max) override { return shared ? 0 : read_answer_line(buf, max); }
};

// The messages of a head the driver decodes itself: out at once, as the
// serial run's; its data too, but a failed write ends the run as the
// driver's replay of a tape does, with the workers stopped first.
struct member_pipeline::direct_sink final : message_sink {
    member_pipeline &pipe;
    serial_messages serial;

    explicit direct_sink(member_pipeline &p) : pipe(p) {}
    void out(const char *text) override { serial.out(text); }
    void err(const char *text) override { serial.err(text); }
    void flush_out() override { serial.flush_out(); }
    void flush_err() override { serial.flush_err(); }
    bool data(int, const uint8_t *bytes, size_t n) override
    {
        pipe.write_data(bytes, n);
        return true;
    }
    int answer(char *buf, int max) override { return serial.answer(buf, max); }
};

struct member_pipeline::worker {
    explicit worker(member_pipeline &p) : sink(p, true) {}
    tape_sink sink;
    dialogue talk;
    std::unique_ptr<decode_state> ds;
    std::thread thread;
    bool driver = false;        // the driver's own, whose messages go straight out
    size_t home = 0;            // the lane it takes from first
};

member_pipeline::member_pipeline(const options &opt, int &status)
    : opt_(opt), status_(status), threads_(opt.threads)
{
    if (threads_ < 1)
        threads_ = 1;
    // Members take unequal times: the driver runs far enough ahead that a
    // long one at the head, or one whose worker lost its processor a while,
    // leaves the workers the members behind it (a member in flight costs a
    // few kilobytes).  Under extraction each one
    // holds its file's descriptor and may hold its directory's; under -c
    // and -p its output, until the driver writes it.
    max_slots_ = KEPT_OUTPUTS - 1;
    if (opt.cflag)
        max_slots_ = 16 + 4 * static_cast<size_t>(threads_);
    if (!opt.tflag && !opt.cflag) {
        const long files = host_open_file_limit();
        const size_t room = files > 128 ? static_cast<size_t>(files - 64) / 2
                                        : static_cast<size_t>(files > 16 ? files / 8 : 1);
        if (max_slots_ > room)
            max_slots_ = room;
    }
    if (!opt.tflag && !opt.cflag)
        lane_count_ = std::min(static_cast<size_t>(threads_), LANES_MAX);
    lanes_ = std::make_unique<hand_ring[]>(lane_count_);
    hold_sink_ = std::make_unique<tape_sink>(*this, false);
}

member_pipeline::~member_pipeline()
{
    if (!slots_.empty())
        undo_after_stop();
    hold_messages(nullptr);
    stop_workers();
}

void member_pipeline::stop_workers()
{
    quit_ = true;
    {
        std::lock_guard<std::mutex> g(idle_lock_);
    }
    idle_.notify_all();
    for (auto &w : workers_)
        if (w->thread.joinable())
            w->thread.join();
}

void member_pipeline::hold(pass_slot *s)
{
    auto &sink = static_cast<tape_sink &>(*hold_sink_);
    sink.slot = s;
    hold_messages(s ? hold_sink_.get() : nullptr);
}

std::unique_ptr<member_job> member_pipeline::new_job()
{
    if (spare_jobs_.empty())
        return std::unique_ptr<member_job>(new member_job);
    std::unique_ptr<member_job> j = std::move(spare_jobs_.back());
    spare_jobs_.pop_back();
    return j;
}

pass_slot *member_pipeline::add_slot()
{
    if (spare_slots_.empty()) {
        slots_.push_back(std::make_unique<pass_slot>());
    } else {
        slots_.push_back(std::move(spare_slots_.back()));
        spare_slots_.pop_back();
    }
    return slots_.back().get();
}

// The head step is reported: its slot (and job) serve a later one.
void member_pipeline::drop_head()
{
    std::unique_ptr<pass_slot> s = std::move(slots_.front());
    slots_.pop_front();
    s->tape.clear();
    s->next = 0;
    s->held_end = 0;
    s->effect = status_effect{};
    if (s->job) {
        s->job->out.release(false);
        spare_jobs_.push_back(std::move(s->job));
    }
    s->done = false;
    s->cut = false;
    s->create_failed = false;
    s->result = ST_OK;
    s->disk_full = 0;
    data_pooled_.fetch_sub(s->data_held, std::memory_order_seq_cst);
    s->data_held = 0;
    s->at_head = false;
    spare_slots_.push_back(std::move(s));
}

bool member_pipeline::begin_step()
{
    if (!retire(SIZE_MAX))
        return false;
    if (slots_.empty()) {
        open_ = nullptr;
        return true;
    }
    open_ = add_slot();
    hold(open_);
    return true;
}

void member_pipeline::raise(int r)
{
    if (open_)
        open_->effect.raise(r);
    else
        raise_to(status_, r);
}

void member_pipeline::set(int r)
{
    if (open_)
        open_->effect.set(r);
    else
        status_ = r;
}

// Makes one recorded call again.
void member_pipeline::play(const tape_entry &e)
{
    switch (e.kind) {
    case tape_entry::OUT: put_stdout(e.text.c_str()); break;
    case tape_entry::ERR: put_stderr(e.text.c_str()); break;
    case tape_entry::FLUSH_OUT: std::fflush(stdout); break;
    case tape_entry::FLUSH_ERR: std::fflush(stderr); break;
    case tape_entry::DATA:
        write_data(reinterpret_cast<const uint8_t *>(e.text.data()), e.text.size());
        break;
    }
}

// The calls of a tape that no worker shares.
void member_pipeline::replay(const std::vector<tape_entry> &tape)
{
    for (const tape_entry &e : tape)
        play(e);
}

void member_pipeline::write_data(const uint8_t *bytes, size_t n)
{
    if (host_write(fileno(stdout), bytes, n) == static_cast<long>(n))
        return;
    // The run ends here, as the serial one would: nothing after this
    // member is reported.
    cancel_ = true;
    for (auto &t : slots_) {
        std::lock_guard<std::mutex> q(t->lock);
        t->to_worker.notify_all();
    }
    stop_workers();
    serial_messages direct;
    stdout_failed(direct);
}

bool member_pipeline::settle()
{
    if (!open_)
        return !stopped_;
    if (!retire(0))
        return false;
    // Everything before the step is out: what it held follows, and the rest
    // of it goes straight out.
    pass_slot *s = open_;
    open_ = nullptr;
    hold(nullptr);
    replay(s->tape);
    s->effect.apply_to(status_);
    drop_head();
    return true;
}

bool member_pipeline::end_step()
{
    open_ = nullptr;
    hold(nullptr);
    return retire(SIZE_MAX);
}

bool member_pipeline::ready()
{
    if (threads_ < 2 || redoing_ || cancel_.load(std::memory_order_relaxed))
        return false;
    if (!started_)
        start_workers();
    return !workers_.empty();
}

bool member_pipeline::hand_over(std::unique_ptr<member_job> job)
{
    pass_slot *s = open_;
    if (!s)
        s = add_slot();
    open_ = nullptr;
    hold(nullptr);
    // Under -c and -p a member taken before older ones holds its output
    // until they are written: there the members go in order.
    s->big = !opt_.cflag && job->csize >= static_cast<long>(LARGE_MEMBER);
    if (job->out.held())
        paths_.insert(job->name);
    job->line_out = false;
    s->job = std::move(job);
    s->held_end = s->tape.size();
    if (redoing_) {
        // Once a write has failed the queues are closed: the member is
        // written by the driver in its turn, as those before it are
        // written again, and never reaches a worker.
        s->done = true;
        s->job->out.set_aside();
        return retire(max_slots_);
    }
    if (s->big) {
        big_.push(s);
    } else {
        s->lane = lane_of(s->job->name);
        s->order.store(handed_++, std::memory_order_relaxed);
        lanes_[s->lane].push(s);
    }
    // A wake-up costs the driver more than a small member takes to decode:
    // a sleeping worker is woken only when none is watching the queues and
    // those awake fall behind (or none is awake); a worker that takes a
    // member wakes the next if that is not enough.
    if (watchers_.load(std::memory_order_seq_cst) == 0) {
        const int asleep = sleepers_.load(std::memory_order_seq_cst);
        if (asleep > 0 && (asleep == static_cast<int>(workers_.size()) || queued() >= 2))
            wake_one();
    }
    return retire(max_slots_);
}

bool member_pipeline::finish()
{
    open_ = nullptr;
    hold(nullptr);
    return retire(0);
}

bool member_pipeline::in_flight(const char *path) const
{
    return !paths_.empty() && paths_.count(path) != 0;
}

// Reports the finished steps at the head, in order; while more than keep
// steps are unfinished it waits for the head.  The step being held is never
// reported here.
bool member_pipeline::retire(size_t keep)
{
    if (stopped_)
        return false;
    hold(nullptr);
    bool ok = true;
    while (!slots_.empty() && slots_.front().get() != open_) {
        pass_slot &s = *slots_.front();
        if (!s.job) {
            replay(s.tape);
            s.effect.apply_to(status_);
            drop_head();
            continue;
        }
        if (!stream_head(s, slots_.size() > keep))
            break;
        if (!paths_.empty())
            paths_.erase(s.job->name);
        if ((s.cut || s.given_back) && !redoing_)
            begin_redo();
        if (redoing_)
            redo_member(s);
        else if (s.create_failed)
            take_back_member(s);
        else
            finish_member(s);
        drop_head();
        if (stopped_) {
            undo_after_stop();
            ok = false;
            break;
        }
    }
    hold(open_);
    return ok;
}

// Makes the head member's calls as its worker records them; true once the
// member is finished, false when it is not and wait is false.
bool member_pipeline::stream_head(pass_slot &s, bool wait)
{
    if (redoing_) {
        // Every member is done: only what the driver held is reported
        // before the member is written again.
        while (s.next < s.held_end)
            play(s.tape[s.next++]);
        return true;
    }
    std::unique_lock<std::mutex> g(s.lock);
    if (!s.at_head) {
        s.at_head = true;
        s.to_worker.notify_one();
    }
    for (;;) {
        while (s.next < s.tape.size()) {
            tape_entry e = std::move(s.tape[s.next++]);
            if (e.kind == tape_entry::DATA) {
                s.data_held -= e.text.size();
                data_pooled_.fetch_sub(e.text.size(), std::memory_order_seq_cst);
                s.to_worker.notify_one();
            }
            g.unlock();
            if (e.kind == tape_entry::DATA && room_waiters_.load(std::memory_order_seq_cst) > 0)
                wake_room_waiters(s);
            play(e);
            if (e.kind == tape_entry::DATA)
                keep_spare_data(std::move(e.text));
            g.lock();
        }
        if (s.done)
            return true;
        if (!wait)
            return false;
        // No worker has taken the head yet (all are busy, or wait for the
        // driver themselves): the driver decodes it; everything before it
        // is reported, so its messages and data go straight out.  A failed
        // write asks nothing there either: the members behind, written
        // meanwhile, may hold the room it lacked.
        if (s.job && here_ready() && (s.big ? big_.claim(&s) : lanes_[s.lane].claim(s.seq))) {
            g.unlock();
            run_job(*here_, s);
            g.lock();
            continue;
        }
        // The driver waits: whatever is queued needs every worker.
        if (queued() > 0 && sleepers_.load(std::memory_order_seq_cst) > 0) {
            {
                std::lock_guard<std::mutex> q(idle_lock_);
            }
            idle_.notify_all();
        }
        s.to_driver.wait(g);
    }
}

// The buffers of data pieces go round between the driver and the workers:
// freed by the driver into the arena of the worker that made them, they
// would leave each worker's arena as large as the most it ever held.
// Two sizes go round, those of the pieces at the head and behind it; the
// driver keeps no more of them than the pool and the head can fill.
std::string member_pipeline::spare_data(size_t size)
{
    std::vector<std::string> &spare = size > DATA_BATCH + DATA_PIECE_MAX ? spare_head_data_ : spare_data_;
    std::lock_guard<std::mutex> g(spare_data_lock_);
    if (spare.empty())
        return std::string();
    std::string b = std::move(spare.back());
    spare.pop_back();
    return b;
}

void member_pipeline::keep_spare_data(std::string &&b)
{
    std::vector<std::string> *spare = nullptr;
    size_t most = 0;
    if (b.capacity() == HEAD_DATA_BATCH + DATA_PIECE_MAX) {
        spare = &spare_head_data_;
        most = HEAD_DATA_ROOM / HEAD_DATA_BATCH + 2;
    } else if (b.capacity() == DATA_BATCH + DATA_PIECE_MAX) {
        spare = &spare_data_;
        most = DATA_ROOM_TOTAL / DATA_BATCH;
    } else {
        return;
    }
    b.clear();
    std::lock_guard<std::mutex> g(spare_data_lock_);
    if (spare->size() < most)
        spare->push_back(std::move(b));
}

// Room was made in the pool: the workers behind the head that wait for it
// look again.
void member_pipeline::wake_room_waiters(const pass_slot &head)
{
    for (auto &t : slots_) {
        if (t.get() == &head)
            continue;
        std::lock_guard<std::mutex> q(t->lock);
        if (t->room_wait)
            t->to_worker.notify_one();
    }
}

void member_pipeline::finish_member(pass_slot &s)
{
    s.effect.apply_to(status_);
    raise_to(status_, s.result);
    s.job->out.release(false);
    if (s.disk_full == 2)
        stopped_ = true;
}

// The pass stops at a member: the members after it, which the serial run
// would not have reached, are stopped, their files removed and their
// output dropped.
void member_pipeline::undo_after_stop()
{
    stopped_ = true;
    open_ = nullptr;
    hold(nullptr);
    cancel_ = true;
    // Members no worker has taken yet are taken here, and never decoded.
    const std::vector<size_t> never_run = close_lanes();
    const std::vector<pass_slot *> never_run_big = big_.close();
    for (auto &s : slots_) {
        if (!s->job)
            continue;
        const bool taken = s->big ? std::find(never_run_big.begin(), never_run_big.end(),
                                              s.get()) == never_run_big.end()
                                  : s->seq < never_run[s->lane];
        if (taken) {
            std::unique_lock<std::mutex> g(s->lock);
            s->to_worker.notify_all();
            s->to_driver.wait(g, [&] { return s->done; });
        }
        s->job->out.release(true);
    }
    // Kept until the workers end: one choosing a lane may still look at a
    // slot it saw queued.
    for (auto &s : slots_)
        stopped_slots_.push_back(std::move(s));
    slots_.clear();
    paths_.clear();
}

// A member decoded ahead of those before it met a failed write (the file
// system full, a quota), which the serial run might not have met there:
// the members written since those reported may hold the room it lacked.
// Nothing more is handed out; every member not yet reported, finished or
// not, is stopped and its file (this run's own) removed, so that the file
// system holds what the serial run had written at this point.  Each is
// then written again in order by the driver, which asks at a failed write
// where the serial run asks.
void member_pipeline::begin_redo()
{
    redoing_ = true;
    cancel_ = true;
    const std::vector<size_t> never_run = close_lanes();
    const std::vector<pass_slot *> never_run_big = big_.close();
    for (auto &t : slots_) {
        if (!t->job)
            continue;
        const bool taken = t->big ? std::find(never_run_big.begin(), never_run_big.end(),
                                              t.get()) == never_run_big.end()
                                  : t->seq < never_run[t->lane];
        {
            std::unique_lock<std::mutex> g(t->lock);
            if (!taken) {
                t->done = true;
            } else {
                t->to_worker.notify_all();
                t->to_driver.wait(g, [&] { return t->done; });
            }
        }
        t->job->out.set_aside();
    }
}

// The member's file is made again and the member decoded as in the serial
// run: messages, the question at a failed write and its answer go straight
// out and in.
void member_pipeline::redo_member(pass_slot &s)
{
    member_job &j = *s.job;
    if (j.create) {
        // Its worker was to make the file and print the line: here both
        // happen as in the serial run, and a name taken meanwhile is
        // looked at as there.  An encrypted member's password is asked for
        // first, and one it does not open makes no file.
        if (!here_ready()) {
            s.result = ST_MEMLOW;
        } else if (j.password) {
            // Its worker may have stopped at the creation, once cancelled.
            s.create_failed = false;
            run_job(*here_, s, true);
            if (s.create_failed) {
                take_back_member(s);
                return;
            }
        } else if (create_in_order(j)) {
            run_job(*here_, s, true);
        } else {
            take_back_member(s);
            return;
        }
        finish_member(s);
        return;
    }
    if (!here_ready()) {
        s.result = ST_MEMLOW;
    } else if (j.out.held() && !j.out.recreate()) {
        errorf("\nerror:  cannot create %s\n", shown(j.name.c_str()).c_str());
        s.result = ST_DISK;
    } else {
        run_job(*here_, s, true);
    }
    finish_member(s);
}

void member_pipeline::write_again_in_order()
{
    if (!redoing_)
        begin_redo();
}

// A member whose file its worker could not make: the driver does as the
// serial run would have done there, and decodes the member itself.
void member_pipeline::take_back_member(pass_slot &s)
{
    member_job &j = *s.job;
    j.create = false;
    j.out.release(false);
    int r = ST_MEMLOW;
    bool decode = false;
    if (here_ready() && take_back_)
        r = take_back_(j, *here_->ds, decode);
    if (!decode) {
        s.result = r;
        finish_member(s);
        return;
    }
    // Members after it may have been written meanwhile: a failed write
    // here is one the serial run might not have met, and is met again in
    // order, as in a worker.
    const bool serial = redoing_;
    run_job(*here_, s, serial);
    raise_to(s.result, r);
    if (!serial && s.cut) {
        begin_redo();
        redo_member(s);
        return;
    }
    finish_member(s);
}

// The file of a create job made by the driver in its turn, and the line
// unless it has been printed; false when the name has been taken meanwhile.
bool member_pipeline::create_in_order(member_job &j)
{
    if (!j.out.recreate() && !j.out.create(j.replace))
        return false;
    if (!j.line.empty() && !j.line_out) {
        here_msg_->out(j.line.c_str());
        here_msg_->flush_out();
        j.line_out = true;
    }
    return true;
}

// The file of a member a worker is to make, and the member's line; false
// (nothing made, nothing printed) when it cannot be made or the results
// are no longer wanted.
bool member_pipeline::create_here(member_job &j, decode_state &ds, bool direct)
{
    // A name taken is looked at in order: even under -o what is there is
    // removed only where the serial run removes it.
    if (cancel_.load(std::memory_order_relaxed) || !j.out.create(false))
        return false;
    if (!j.line.empty()) {
        ds.msg->out(j.line.c_str());
        ds.msg->flush_out();
        // The driver's own decoding of the head says it at once.
        j.line_out = direct;
    }
    return true;
}

void member_pipeline::start_workers()
{
    started_ = true;
    // A lane may be given every member in flight.
    for (size_t i = 0; i < lane_count_; ++i)
        lanes_[i].make(max_slots_ + 1);
    big_.waiting.reserve(16);
    host_prepare_threads();
    // The workers leave interrupts to the driver, whose handler restores
    // the terminal and removes the files being written.
    host_signal_mask saved;
    host_block_async_signals(saved);
    for (int i = 0; i < threads_; ++i) {
        auto w = std::make_unique<worker>(*this);
        w->ds = make_decode_state(w->sink, w->talk);
        if (!w->ds)
            break;
        w->home = static_cast<size_t>(i) % lane_count_;
        try {
            w->thread = std::thread([this, p = w.get()] { work(*p); });
        } catch (const std::system_error &) {
            break;
        }
        workers_.push_back(std::move(w));
    }
    host_restore_signals(saved);
}

size_t member_pipeline::queued() const
{
    size_t n = big_.queued();
    for (size_t i = 0; i < lane_count_; ++i)
        n += lanes_[i].queued();
    return n;
}

bool member_pipeline::lanes_empty_now() const
{
    for (size_t i = 0; i < lane_count_; ++i)
        if (!lanes_[i].empty_now())
            return false;
    return true;
}

// A new directory opens the next lane.  Members of one path are never in
// flight together, whatever their lanes: the driver waits for the first.
size_t member_pipeline::lane_of(const std::string &path)
{
    if (lane_count_ == 1)
        return 0;
    const size_t slash = path.rfind('/');
    const size_t n = slash == std::string::npos ? 0 : slash;
    if (n != lane_dir_.size() || path.compare(0, n, lane_dir_) != 0) {
        lane_dir_.assign(path, 0, n);
        lane_now_ = (lane_now_ + 1) % lane_count_;
    }
    return lane_now_;
}

// Takes what is left in every lane: the place in each from which nothing
// was taken by a worker.
std::vector<size_t> member_pipeline::close_lanes()
{
    std::vector<size_t> left(lane_count_);
    for (size_t i = 0; i < lane_count_; ++i)
        left[i] = lanes_[i].close();
    return left;
}

void member_pipeline::hand_ring::make(size_t n)
{
    slots = std::make_unique<std::atomic<pass_slot *>[]>(n);
    size = n;
}

void member_pipeline::hand_ring::push(pass_slot *s)
{
    const size_t n = handed.load(std::memory_order_relaxed);
    s->seq = n;
    slots[n % size].store(s, std::memory_order_relaxed);
    handed.store(n + 1, std::memory_order_seq_cst);
}

size_t member_pipeline::hand_ring::next_order() const
{
    const size_t t = taken.load(std::memory_order_seq_cst);
    if (t >= handed.load(std::memory_order_seq_cst))
        return SIZE_MAX;
    // Taken and finished meanwhile, the slot may serve a later member: its
    // order is then a poorer guess, never a fault.
    return slots[t % size].load(std::memory_order_relaxed)->order.load(std::memory_order_relaxed);
}

pass_slot *member_pipeline::hand_ring::take()
{
    size_t t = taken.load(std::memory_order_relaxed);
    while (t < handed.load(std::memory_order_seq_cst)) {
        if (taken.compare_exchange_weak(t, t + 1, std::memory_order_acq_rel))
            return slots[t % size].load(std::memory_order_relaxed);
    }
    return nullptr;
}

size_t member_pipeline::hand_ring::queued() const
{
    return handed.load(std::memory_order_seq_cst) - taken.load(std::memory_order_seq_cst);
}

bool member_pipeline::hand_ring::empty_now() const
{
    return handed.load(std::memory_order_relaxed) == taken.load(std::memory_order_relaxed);
}

// Takes the member handed over as seq if it is the next to be taken.
bool member_pipeline::hand_ring::claim(size_t seq)
{
    size_t t = seq;
    return taken.load(std::memory_order_relaxed) == seq &&
           taken.compare_exchange_strong(t, seq + 1, std::memory_order_acq_rel);
}

void member_pipeline::large_queue::push(pass_slot *s)
{
    std::lock_guard<std::mutex> g(lock);
    waiting.push_back(s);
    count.fetch_add(1, std::memory_order_seq_cst);
}

pass_slot *member_pipeline::large_queue::take()
{
    if (count.load(std::memory_order_seq_cst) == 0)
        return nullptr;
    std::lock_guard<std::mutex> g(lock);
    if (waiting.empty())
        return nullptr;
    auto most = std::max_element(waiting.begin(), waiting.end(), [](pass_slot *a, pass_slot *b) {
        return a->job->csize < b->job->csize;
    });
    pass_slot *s = *most;
    waiting.erase(most);
    count.fetch_sub(1, std::memory_order_seq_cst);
    return s;
}

bool member_pipeline::large_queue::claim(pass_slot *s)
{
    std::lock_guard<std::mutex> g(lock);
    auto it = std::find(waiting.begin(), waiting.end(), s);
    if (it == waiting.end())
        return false;
    waiting.erase(it);
    count.fetch_sub(1, std::memory_order_seq_cst);
    return true;
}

// Takes what is left: the members no worker took.
std::vector<pass_slot *> member_pipeline::large_queue::close()
{
    std::lock_guard<std::mutex> g(lock);
    std::vector<pass_slot *> left;
    left.swap(waiting);
    count.store(0, std::memory_order_seq_cst);
    return left;
}

// Takes what is left; the place from which nothing was taken by a worker.
size_t member_pipeline::hand_ring::close()
{
    size_t t = taken.load(std::memory_order_relaxed);
    const size_t h = handed.load(std::memory_order_relaxed);
    while (t < h && !taken.compare_exchange_weak(t, h, std::memory_order_acq_rel))
        ;
    return t;
}

void member_pipeline::wake_one()
{
    {
        std::lock_guard<std::mutex> g(idle_lock_);
    }
    idle_.notify_one();
}

pass_slot *member_pipeline::take(size_t home)
{
    if (pass_slot *s = big_.take())
        return s;
    if (pass_slot *s = lanes_[home].take())
        return s;
    // Null only once every lane was seen empty.
    for (;;) {
        size_t best = lane_count_;
        size_t oldest = SIZE_MAX;
        for (size_t i = 0; i < lane_count_; ++i) {
            const size_t o = lanes_[i].next_order();
            if (o < oldest) {
                oldest = o;
                best = i;
            }
        }
        if (best == lane_count_)
            return nullptr;
        if (pass_slot *s = lanes_[best].take())
            return s;
    }
}

void member_pipeline::work(worker &w)
{
    for (;;) {
        pass_slot *s = take(w.home);
        // While the driver is ahead it hands a member over every few
        // microseconds; a worker that slept at once would cost it a
        // wake-up call for each, so an idle worker first watches the ring.
        if (!s) {
            const bool last_awake =
                sleepers_.load(std::memory_order_relaxed) + 1 >= threads_;
            const auto until = std::chrono::steady_clock::now() +
                               std::chrono::microseconds(last_awake ? LAST_AWAKE_SPIN_MICROSECONDS
                                                                    : SPIN_MICROSECONDS);
            // Every few microseconds it gives way to any thread waiting for
            // its processor, the driver above all.
            auto next_yield = std::chrono::steady_clock::now() +
                              std::chrono::microseconds(YIELD_MICROSECONDS);
            // Counted from before its first look at the queues until after
            // its last: a member handed over while it is counted is seen.
            watchers_.fetch_add(1, std::memory_order_seq_cst);
            for (unsigned spin = 1; !s && !quit_.load(std::memory_order_relaxed); ++spin) {
                cpu_relax();
                if (!lanes_empty_now() || !big_.empty_now()) {
                    s = take(w.home);
                } else if (spin % 64 == 0) {
                    const auto now = std::chrono::steady_clock::now();
                    if (now >= until)
                        break;
                    if (now >= next_yield) {
                        std::this_thread::yield();
                        next_yield = now + std::chrono::microseconds(YIELD_MICROSECONDS);
                    }
                }
            }
            watchers_.fetch_sub(1, std::memory_order_seq_cst);
        }
        if (!s) {
            std::unique_lock<std::mutex> g(idle_lock_);
            sleepers_.fetch_add(1, std::memory_order_seq_cst);
            while (!(s = take(w.home)) && !quit_.load())
                idle_.wait(g);
            sleepers_.fetch_sub(1, std::memory_order_seq_cst);
        }
        if (!s)
            return;
        // More queued than the watchers will take: one more is woken.
        const size_t more = queued();
        if (more > 0 && sleepers_.load(std::memory_order_seq_cst) > 0 &&
            (more >= 2 || watchers_.load(std::memory_order_seq_cst) == 0))
            wake_one();
        run_job(w, *s);
    }
}

// An encrypted member's password check: true when the member is to be
// decoded.  A worker only tries the password it was given and, when that
// does not open the member, gives it back.  The driver, in order, asks as
// the serial run asks; a member no password opens is skipped.
bool member_pipeline::open_encrypted(worker &w, pass_slot &s, bool serial)
{
    member_job &j = *s.job;
    decode_state &ds = *w.ds;
    int c;
    if (serial && talk_) {
        ds.talk = talk_;
        c = decrypt(ds, zipname_);
        ds.talk = &w.talk;
    } else {
        c = decrypt_with(ds, j.password);
    }
    if (c == 0) {
        // A create job's line comes with its file.
        if (j.line.empty())
            announce_member(opt_, ds);
        return true;
    }
    end_cipher(ds);
    std::lock_guard<std::mutex> g(s.lock);
    if (!serial) {
        s.given_back = true;
    } else {
        ds.msg->errf("   skipping: %-22s  %s\n", shown(ds.name).c_str(),
                     c == ST_MEMLOW ? "unable to get password" : "incorrect password");
        if (c == ST_MEMLOW)
            s.result = ST_MEMLOW;
        else
            ++refused_;
    }
    w.sink.publish();
    s.done = true;
    s.to_driver.notify_one();
    return false;
}

// Whether the driver can decode a head itself (its state is made at the
// first need; without the memory for it the driver waits for a worker).
bool member_pipeline::here_ready()
{
    if (!here_) {
        here_msg_ = std::make_unique<direct_sink>(*this);
        auto w = std::make_unique<worker>(*this);
        w->ds = make_decode_state(*here_msg_, w->talk);
        if (!w->ds)
            return false;
        w->driver = true;
        here_ = std::move(w);
    }
    return true;
}

void member_pipeline::run_job(worker &w, pass_slot &s, bool serial)
{
    member_job &j = *s.job;
    decode_state &ds = *w.ds;
    w.sink.slot = &s;
    w.talk.disk_full = 0;
    ds.info = &j.info;
    ds.name = j.name.c_str();
    ds.lrec = j.lrec;
    ds.csize = j.csize;
    ds.ucsize = j.ucsize;
    ds.used_csize = 0;
    end_cipher(ds);
    ds.cancel = serial ? nullptr : &cancel_;
    ds.write_failed = serial ? nullptr : &cancel_;
    const long start = j.input.cur_zipfile_bufstart + j.input.offset;
    resume_place(member_input(ds), j.zip_fd, j.input, start + (j.csize > 0 ? j.csize : 1));
    // An encrypted member whose file is still to be made has its password
    // checked first: one it does not open makes or replaces no file.
    const bool check_first = j.password && j.create && !j.out.is_open();
    if (check_first && !open_encrypted(w, s, serial))
        return;
    if (j.create && !j.out.is_open() &&
        !(serial ? create_in_order(j) : create_here(j, ds, w.driver))) {
        std::lock_guard<std::mutex> g(s.lock);
        s.create_failed = true;
        s.done = true;
        s.to_driver.notify_one();
        return;
    }
    if (j.password && !check_first && !open_encrypted(w, s, serial))
        return;
    ds.out_fd = j.out.fd();
    int r = decode_member(opt_, ds);
    ds.out_fd = -1;
    // A member stopped by the user keeps what was written, unfinished.
    if (w.talk.disk_full == 2 || ds.cut)
        j.out.close_unfinished();
    else
        j.out.finish(&j.info, j.mtime);
    {
        std::lock_guard<std::mutex> g(s.lock);
        s.cut = ds.cut;
        if (ds.cut) {
            w.sink.kept.clear();    // nobody will read it
            w.sink.kept_data = 0;
        } else {
            w.sink.publish();
        }
        s.result = r;
        s.disk_full = w.talk.disk_full;
        s.done = true;
        // Notified under the lock: once done is seen the driver may free
        // the slot, condition variable and all.
        s.to_driver.notify_one();
    }
}
