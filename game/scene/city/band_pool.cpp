// Hand-over under one mutex: the job, its generation and the count of workers still busy are
// written before the wake-up, and the caller reads the count back as 0 under the same mutex,
// so every band's writes are visible when run returns.

#include "scene/city/band_pool.h"

#include <algorithm>

namespace qelscene {

int BandPool::workers_for(unsigned hardware_threads) {
    if (hardware_threads <= 2) return 0;
    return static_cast<int>(std::min(hardware_threads - 2, 15u));
}

int BandPool::bands_for(int height, int workers) {
    const int bands = height < 96 ? 1 : height / 48;
    return std::max(1, std::min(bands, workers + 1));
}

BandPool::BandPool(int workers) {
    threads_.reserve(static_cast<size_t>(std::max(workers, 0)));
    for (int i = 0; i < workers; ++i) threads_.emplace_back([this, i] { work(i); });
}

BandPool::~BandPool() {
    {
        std::lock_guard lock(mutex_);
        ++generation_;
        stop_ = true;
    }
    job_ready_.notify_all();
    for (std::thread& thread : threads_) thread.join();
}

void BandPool::run(JobFunction job, const void* context) {
    {
        std::lock_guard lock(mutex_);
        ++generation_;
        pending_ = workers();
        job_ = job;
        context_ = context;
    }
    job_ready_.notify_all();
    job(context, workers());
    std::unique_lock lock(mutex_);
    job_done_.wait(lock, [this] { return pending_ == 0; });
    job_ = nullptr;
    context_ = nullptr;
}

void BandPool::work(int index) {
    u32 served = 0;
    for (;;) {
        std::unique_lock lock(mutex_);
        job_ready_.wait(lock, [&] { return generation_ != served; });
        served = generation_;
        if (stop_) return;
        const JobFunction job = job_;
        const void* context = context_;
        lock.unlock();
        job(context, index);
        lock.lock();
        if (--pending_ == 0) job_done_.notify_one();
    }
}

BandPool& shared_band_pool() {
    static BandPool pool(BandPool::workers_for(std::thread::hardware_concurrency()));
    return pool;
}

}  // namespace qelscene
