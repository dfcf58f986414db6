// The members of one pass decoded on worker threads, reported in archive
// order.  The driver still does all header work, every question and every
// directory, in order; a worker takes a member whose output is settled (a
// file the driver created, or one whose name the driver reserved and that
// no question can come of, standard output, or none under -t), makes its
// file, decodes it and checks it, and records what it prints on a tape.
// The driver replays each tape through the same stdio calls, in member
// order, so the run's output is that of the serial run.  A worker asks
// nothing: a file it cannot make goes back to the driver, which makes it
// in its turn with the serial run's look at the name and question, and a
// failed write stops its member, after which the driver writes that member
// and every later one again itself, in order.  Two members of one output
// path are never in flight together.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "archive/archive.h"
#include "host/msdos.h"

// A step's changes to the pass's status: assignments and raises, applied
// when the steps before it are done, as the serial run would have made them.
struct status_effect {
    bool assigned = false;
    int value = ST_OK;

    void raise(int r)
    {
        if (r > value)
            value = r;
    }
    void set(int r)
    {
        assigned = true;
        value = r;
    }
    void apply_to(int &status) const
    {
        if (assigned)
            status = value;
        else if (value > status)
            status = value;
    }
};

// What a worker needs of a member: everything the driver found in its
// headers and the input's place at its first data byte.
struct member_job {
    member_info info;
    std::string name;
    local_file_hdr lrec{};
    long csize = 0;
    long ucsize = 0;
    int zip_fd = -1;
    reader_place input;
    // The file the driver created or reserved (none under -t and -c),
    // which the worker finishes with its time (seconds since 1970) and
    // closes; the driver releases its entry.
    output_file out;
    long mtime = 0;
    // The worker makes the file where nothing is at the name, then prints
    // the member's line; a name taken goes back to the driver, which
    // replaces what is there when replace (-o), or looks at it.
    bool create = false;
    bool replace = false;
    std::string line;
    bool line_out = false;      // the line has been printed
    // An encrypted member: the password that opened the zipfile's members
    // so far (the dialogue's own buffer, which the driver changes only
    // while no worker runs).  The worker checks it against the member and
    // announces the member only then; a member it does not open is given
    // back to the driver, which asks for its password in order.
    const char *password = nullptr;
};

// Compressed bytes from which a member costs a millisecond of decoding or
// more: under -t and extraction such members are taken before the others,
// and the last member of an archive, alone in flight, is decoded by the
// driver.
constexpr uint32_t LARGE_MEMBER = 256u << 10;

struct pass_slot;
struct tape_entry;

class member_pipeline {
public:
    // threads above 1 decode members on that many workers, started at the
    // first member handed over; status is the pass's.
    member_pipeline(const options &opt, int &status);
    ~member_pipeline();
    member_pipeline(const member_pipeline &) = delete;
    member_pipeline &operator=(const member_pipeline &) = delete;

    bool parallel() const { return threads_ > 1; }
    int threads() const { return threads_; }

    // One step of the driver (a member's visit, a block of the central
    // directory): what it prints and does to the status is held back while
    // members before it are unfinished.  Each step ends with end_step or
    // hand_over.  False from any of them: a member before stopped the pass
    // (the disk-full question was answered no); what came after it is
    // undone and the pass ends at once with the status as it is.
    bool begin_step();
    void raise(int r);
    void set(int r);
    // Whether anything before the step is unfinished.
    bool behind() const { return open_ != nullptr; }
    // Waits for everything before the step and sends what it held out: the
    // rest of the step (a question, a member the driver decodes itself)
    // happens as in the serial run.
    bool settle();
    bool end_step();
    // Whether workers can take members (they are started at the first
    // call); when they cannot (one thread, or a write has failed in a
    // member decoded ahead), the driver decodes every member itself.
    bool ready();
    // A job to fill for hand_over (one that served an earlier member, or new).
    std::unique_ptr<member_job> new_job();
    // The step's member goes to a worker.
    bool hand_over(std::unique_ptr<member_job> job);
    // The end of the pass: everything reported.
    bool finish();
    // Whether path is the output of a member handed over and not yet
    // reported.
    bool in_flight(const char *path) const;
    // Waits for members before the step's to be done (settle), as
    // output_decision asks of its status when a name is in flight.
    bool make_way() { return settle(); }
    // The members in flight are stopped, their files removed, and written
    // again by the driver in their turn, as after a failed write; from a
    // member the driver takes back.
    void write_again_in_order();
    bool redoing() const { return redoing_; }
    // The run's dialogue and the zipfile's name, for a member given back:
    // its password is asked for as the serial run asks.
    void set_dialogue(dialogue *talk, const char *zipname)
    {
        talk_ = talk;
        zipname_ = zipname;
    }
    // Members given back that no password opened, skipped as the serial
    // run skips them.
    unsigned refused_passwords() const { return refused_; }
    // What the driver does, once every member before is reported, with a
    // member whose file a worker could not make: the serial run's look at
    // the name, question and creation, its messages straight out, into the
    // state given; true in decode when the member is then to be decoded
    // (its file open, its line printed).  Returns the member's status.
    using take_back_fn = std::function<int(member_job &, decode_state &, bool &)>;
    void set_take_back(take_back_fn fn) { take_back_ = std::move(fn); }

private:
    struct tape_sink;
    struct direct_sink;
    struct worker;

    bool retire(size_t keep);
    void play(const tape_entry &e);
    void replay(const std::vector<tape_entry> &tape);
    void write_data(const uint8_t *bytes, size_t n);
    pass_slot *add_slot();
    void drop_head();
    bool stream_head(pass_slot &s, bool wait);
    void finish_member(pass_slot &s);
    void undo_after_stop();
    void begin_redo();
    void redo_member(pass_slot &s);
    void take_back_member(pass_slot &s);
    bool create_in_order(member_job &j);
    bool create_here(member_job &j, decode_state &ds, bool direct);
    void stop_workers();
    void start_workers();
    void work(worker &w);
    pass_slot *take(size_t home);
    size_t queued() const;
    void wake_one();
    void run_job(worker &w, pass_slot &s, bool serial = false);
    bool open_encrypted(worker &w, pass_slot &s, bool serial);
    bool here_ready();
    void hold(pass_slot *s);
    void wake_room_waiters(const pass_slot &head);
    std::string spare_data(size_t size);
    void keep_spare_data(std::string &&b);

    const options &opt_;
    int &status_;
    int threads_;
    size_t max_slots_;
    bool stopped_ = false;
    dialogue *talk_ = nullptr;
    const char *zipname_ = "";
    unsigned refused_ = 0;
    // A write failed in a member decoded ahead: every member not yet
    // reported is written again, in order, by the driver, and so is the
    // rest of the pass.
    bool redoing_ = false;

    std::deque<std::unique_ptr<pass_slot>> slots_;  // unfinished steps, in order
    std::vector<std::unique_ptr<pass_slot>> spare_slots_;
    std::vector<std::unique_ptr<pass_slot>> stopped_slots_;
    std::vector<std::unique_ptr<member_job>> spare_jobs_;
    pass_slot *open_ = nullptr;         // the step that holds back its output
    std::unique_ptr<message_sink> hold_sink_;

    // Members handed over and not yet taken: slots[taken .. handed), one
    // producer (the driver), workers (and the driver, for the head) taking
    // by compare-and-swap.  Never more than max_slots_ are unfinished, so a
    // ring never wraps onto one.
    struct hand_ring {
        // Atomic, since a worker looks at the next one without taking it.
        std::unique_ptr<std::atomic<pass_slot *>[]> slots;
        size_t size = 0;
        std::atomic<size_t> handed{0};
        std::atomic<size_t> taken{0};
        void make(size_t n);
        void push(pass_slot *s);
        pass_slot *take();
        size_t queued() const;
        bool empty_now() const;
        // The archive order of the next member to be taken; SIZE_MAX when
        // none is queued.
        size_t next_order() const;
        bool claim(size_t seq);
        size_t close();
    };
    // Under extraction into files the members go out in lanes: those of one
    // directory into one lane, those of the next directory into the next,
    // and each worker takes from a lane of its own first.  Workers that
    // create files in one directory at the same moment queue on that
    // directory's lock in the kernel (a hundred small files to a directory
    // put every worker in one); in lanes they mostly create in different
    // directories, as far apart as the members in flight allow.  A worker
    // whose lane is empty takes the oldest member queued in any lane: the
    // members after the oldest unfinished one wait for it to be reported,
    // and while they fill the members in flight the driver waits too.
    // Within a lane the members are taken in archive order, so the oldest
    // member is always the next of its lane.  Elsewhere there is one lane.
    std::unique_ptr<hand_ring[]> lanes_;
    size_t lane_count_ = 1;
    size_t handed_ = 0;                 // members handed over in the pass
    size_t lane_now_ = 0;               // the lane of the last directory
    std::string lane_dir_;              // ... and that directory
    size_t lane_of(const std::string &path);
    bool lanes_empty_now() const;
    std::vector<size_t> close_lanes();
    // Under -t and extraction the large members go round the others:
    // taken first, the largest first, they overlap the small ones queued
    // before them instead of ending the run alone.  The head may then be
    // left untaken behind them, or behind workers that wait for the
    // driver (under -c and -p, for room): the
    // driver, when it must wait for the head, takes it and decodes it
    // itself.  They are few, and go through a lock.
    struct large_queue {
        std::mutex lock;
        std::vector<pass_slot *> waiting;
        std::atomic<size_t> count{0};
        void push(pass_slot *s);
        pass_slot *take();
        bool claim(pass_slot *s);
        size_t queued() const { return count.load(std::memory_order_seq_cst); }
        bool empty_now() const { return count.load(std::memory_order_relaxed) == 0; }
        std::vector<pass_slot *> close();
    };
    large_queue big_;
    // Idle workers sleep here once both queues have stayed empty a while.
    std::mutex idle_lock_;
    std::condition_variable idle_;
    std::atomic<int> sleepers_{0};
    std::atomic<int> watchers_{0};      // idle workers watching the queues
    std::atomic<bool> quit_{false};
    // Results no longer wanted: the pass stopped, or a write failed.
    std::atomic<bool> cancel_{false};
    // Bytes of standard output held by the steps in flight, and the
    // workers waiting for that to shrink.
    std::atomic<size_t> data_pooled_{0};
    std::atomic<int> room_waiters_{0};
    std::mutex spare_data_lock_;
    std::vector<std::string> spare_data_;
    std::vector<std::string> spare_head_data_;
    std::vector<std::unique_ptr<worker>> workers_;
    // The driver's own decoding of a head that no worker took.
    std::unique_ptr<direct_sink> here_msg_;
    std::unique_ptr<worker> here_;
    bool started_ = false;
    // The output paths of the members handed over and not reported.
    std::unordered_set<std::string> paths_;
    take_back_fn take_back_;
};

// The number of decoding threads a run takes by default: the CPUs it may
// run on, at most this many.  Past 8 the driver, which reads every header
// and maps every name, is the bottleneck on the corpus archives, and
// idle workers watching for members only take processor time from it.
constexpr int DEFAULT_THREADS_MAX = 8;
constexpr int THREADS_MAX = 256;
