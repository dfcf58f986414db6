// Parts of one member decoded on worker threads and taken in order: the
// driver adds the parts as it finds them, each worker takes the oldest
// not yet taken, and the driver waits for each in turn.  What a worker
// writes into a part is the driver's once get has returned it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

template <class Job>
class ordered_jobs {
public:
    // A worker's decoding of a part, with whatever the worker keeps from
    // one part to the next.
    using worker = std::function<void(Job &)>;

    // Starts the threads, each with a worker that make gives; throws when
    // a thread cannot be had (those started stop first).
    ordered_jobs(int threads, const std::function<worker()> &make)
    {
        try {
            for (int i = 0; i < threads; ++i)
                threads_.emplace_back([this, w = make()] { run(w); });
        } catch (...) {
            stop();
            throw;
        }
    }
    ~ordered_jobs() { stop(); }
    ordered_jobs(const ordered_jobs &) = delete;
    ordered_jobs &operator=(const ordered_jobs &) = delete;

    // The parts added so far.
    size_t count() const { return jobs_.size(); }
    void add(Job job)
    {
        {
            std::lock_guard<std::mutex> g(lock_);
            jobs_.push_back(entry{std::move(job), false});
        }
        work_cv_.notify_one();
    }
    // Part k once its worker is done with it.
    Job &get(size_t k)
    {
        std::unique_lock<std::mutex> g(lock_);
        entry &e = jobs_[k];
        done_cv_.wait(g, [&] { return e.done; });
        return e.job;
    }

private:
    struct entry {
        Job job;
        bool done;
    };
    // Only the driver adds: its own reads of the count need no lock, and a
    // part's place never moves (a deque's elements stay where they are).
    std::deque<entry> jobs_;
    size_t next_ = 0;
    bool quit_ = false;
    std::mutex lock_;
    std::condition_variable work_cv_, done_cv_;
    std::vector<std::thread> threads_;

    void stop()
    {
        {
            std::lock_guard<std::mutex> g(lock_);
            quit_ = true;
        }
        work_cv_.notify_all();
        for (std::thread &t : threads_)
            t.join();
        threads_.clear();
    }

    void run(const worker &w)
    {
        for (;;) {
            entry *e;
            {
                std::unique_lock<std::mutex> g(lock_);
                work_cv_.wait(g, [&] { return quit_ || next_ < jobs_.size(); });
                if (quit_)
                    return;
                e = &jobs_[next_++];
            }
            w(e->job);
            {
                std::lock_guard<std::mutex> g(lock_);
                e->done = true;
            }
            done_cv_.notify_all();
        }
    }
};

// The parts' output buffers, handed back by the driver once written and
// taken again by the workers: each worker's allocator would otherwise keep
// the buffers that the driver frees, a few megabytes a thread.
class buffer_pool {
public:
    std::vector<uint8_t> take()
    {
        std::lock_guard<std::mutex> g(lock_);
        if (free_.empty())
            return {};
        std::vector<uint8_t> b = std::move(free_.back());
        free_.pop_back();
        return b;
    }
    void give(std::vector<uint8_t> &b)
    {
        b.clear();
        std::lock_guard<std::mutex> g(lock_);
        free_.push_back(std::move(b));
    }

private:
    std::mutex lock_;
    std::vector<std::vector<uint8_t>> free_;
};
