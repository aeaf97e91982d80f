// The workers that draw the bands of a native picture. One job at a time: worker i runs the
// job with index i and the calling thread runs the highest index, then waits for the rest.
// The workers live until the pool is destroyed (process exit for the shared pool).
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "common/types.h"

namespace qelscene {

class BandPool {
public:
    using JobFunction = void (*)(const void* context, int band);

    // Workers for a machine with that many hardware threads: two fewer, at most 15, none
    // on machines with two or fewer.
    static int workers_for(unsigned hardware_threads);
    // Bands of a picture that high: one below 96 rows, else one per 48 rows, at most
    // one per worker plus the caller's.
    static int bands_for(int height, int workers);

    explicit BandPool(int workers);
    ~BandPool();
    BandPool(const BandPool&) = delete;
    BandPool& operator=(const BandPool&) = delete;

    int workers() const { return static_cast<int>(threads_.size()); }
    // Runs job(context, i) for every i in 0..workers(); returns when all have finished.
    void run(JobFunction job, const void* context);

private:
    void work(int index);

    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable job_ready_;
    std::condition_variable job_done_;
    JobFunction job_ = nullptr;
    const void* context_ = nullptr;
    u32 generation_ = 0;
    int pending_ = 0;  // workers that have not finished the current job
    bool stop_ = false;
};

// The process's pool, made at first use with workers_for(hardware threads).
BandPool& shared_band_pool();

}  // namespace qelscene
