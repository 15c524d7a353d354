#include "quernhold/backup/parallel_deflate.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "quernhold/base/vector_state.h"

namespace quernhold::backup {
namespace {

// Deflate's window: the most a back-reference reaches, so all of a chunk's
// dictionary that can matter.
constexpr std::size_t kWindow = 32u << 10;
constexpr unsigned kMaxThreads = 16;

struct Job {
  std::string in;    // the chunk's bytes
  std::string dict;  // up to kWindow bytes of the stream just before them
  std::string out;   // the compressed chunk, once done
  bool last = false;
  std::uint32_t crc = 0;
  bool done = false;  // guarded by the state's mutex
  bool ok = false;
};

// A worker's compressor: ISA-L's igzip at its strongest level, which
// compresses these files about as tightly as zlib's default level at several
// times its speed.
struct Compressor {
  isal_zstream z{};
  std::vector<std::uint8_t> level_buf = std::vector<std::uint8_t>(ISAL_DEF_LVL3_DEFAULT);
};

// Compresses one chunk. All but the last chunk end with a sync flush (an
// empty stored block, so the next chunk starts on a byte boundary); the last
// ends with the final block.
bool Compress(Compressor& c, Job& job) {
  isal_zstream& z = c.z;
  isal_deflate_init(&z);
  z.level = 3;
  z.level_buf = c.level_buf.data();
  z.level_buf_size = static_cast<std::uint32_t>(c.level_buf.size());
  z.flush = job.last ? NO_FLUSH : SYNC_FLUSH;
  z.end_of_stream = job.last ? 1 : 0;
  if (!job.dict.empty() &&
      isal_deflate_set_dict(&z, reinterpret_cast<std::uint8_t*>(job.dict.data()),
                            static_cast<std::uint32_t>(job.dict.size())) != COMP_OK)
    return false;
  job.out.resize(job.in.size() + job.in.size() / 8 + 1024);
  z.next_in = reinterpret_cast<std::uint8_t*>(job.in.data());
  z.avail_in = static_cast<std::uint32_t>(job.in.size());
  std::size_t have = 0;
  for (;;) {
    z.next_out = reinterpret_cast<std::uint8_t*>(job.out.data() + have);
    z.avail_out = static_cast<std::uint32_t>(job.out.size() - have);
    if (isal_deflate(&z) != COMP_OK) return false;
    have = job.out.size() - z.avail_out;
    if (z.avail_out == 0) {  // more output to come: make room
      job.out.resize(job.out.size() * 2);
      continue;
    }
    if (job.last ? z.internal_state.state == ZSTATE_END : z.avail_in == 0) break;
  }
  job.out.resize(have);
  return true;
}

}  // namespace

struct ParallelDeflate::State {
  std::mutex mu;
  std::condition_variable work;  // a job was queued, or stop
  std::condition_variable done;  // a job was done
  std::deque<Job*> todo;         // guarded by mu
  bool stop = false;             // guarded by mu
  unsigned idle = 0;             // workers waiting for a job; guarded by mu
  unsigned bound = 1;            // the most workers
  std::vector<std::thread> workers;  // started as chunks need them
  std::unique_ptr<Compressor> own;   // the caller's, for work it does itself

  // The caller's own: the chunk being filled, the chunks sent in stream
  // order, spent jobs kept for reuse, and the stream's figures.
  std::unique_ptr<Job> filling;
  std::deque<std::unique_ptr<Job>> in_flight;
  std::vector<std::unique_ptr<Job>> spare;
  std::string next_dict;
  std::size_t max_in_flight = 2;
  std::uint64_t size_in = 0, size_out = 0;
  std::uint32_t crc = 0;

  void Work() {
    Compressor c;
    for (;;) {
      Job* job;
      {
        std::unique_lock lock(mu);
        ++idle;
        work.wait(lock, [&] { return stop || !todo.empty(); });
        --idle;
        if (stop) break;
        job = todo.front();
        todo.pop_front();
      }
      Finish(c, *job);
      done.notify_all();
    }
  }

  void StartChunk() {
    if (spare.empty()) {
      filling = std::make_unique<Job>();
      filling->in.reserve(kChunk);
    } else {
      filling = std::move(spare.back());
      spare.pop_back();
      filling->in.clear();
    }
    filling->dict.swap(next_dict);
    next_dict.clear();
  }

  // Whether a worker will take the next job: an idle one, or one started
  // now while fewer than the bound run. False only when none runs and none
  // could be started.
  bool Worker() {
    {
      std::lock_guard lock(mu);
      if (idle > todo.size()) return true;
    }
    if (workers.size() < bound) {
      try {
        workers.emplace_back([this] { Work(); });
      } catch (const std::system_error&) {
        // The workers already running do the job; without any, the caller.
      }
    }
    return !workers.empty();
  }

  // Compresses a job and sums its input, then marks it done.
  void Finish(Compressor& c, Job& job) {
    const bool ok = Compress(c, job);
    job.crc = crc32_gzip_refl(0, reinterpret_cast<const std::uint8_t*>(job.in.data()), job.in.size());
    // ISA-L's Deflate and CRC leave the upper vector halves in use, which
    // would slow the SSE code after them on this thread (the caller's too).
    ClearUpperVectorHalves();
    std::lock_guard lock(mu);
    job.ok = ok;
    job.done = true;
  }

  // Compresses a job on the caller's thread.
  void CompressHere(Job& job) {
    if (!own) own = std::make_unique<Compressor>();
    Finish(*own, job);
  }

  // Hands the filled chunk to the workers, first keeping its tail as the
  // next chunk's dictionary; waits when too many chunks are in flight. A
  // stream of one chunk (most entries but the large files) is compressed on
  // the caller's thread, with no worker to start or wake.
  Error Send(bool last, Sink sink) {
    std::unique_ptr<Job> job = std::move(filling);
    job->last = last;
    if (!last) {
      const std::size_t keep = std::min(kWindow, job->in.size());
      next_dict.assign(job->in, job->in.size() - keep, keep);
    }
    if ((last && in_flight.empty()) || !Worker()) {
      CompressHere(*job);
    } else {
      {
        std::lock_guard lock(mu);
        job->done = false;
        todo.push_back(job.get());
      }
      work.notify_one();
    }
    in_flight.push_back(std::move(job));
    while (in_flight.size() >= max_in_flight)
      if (Error err = EmitFirst(sink, true)) return err;
    return {};
  }

  // Passes on the oldest chunk in flight, waiting for it when wait is set;
  // without waiting, a chunk not yet done is left alone.
  Error EmitFirst(Sink sink, bool wait) {
    Job* job = in_flight.front().get();
    {
      std::unique_lock lock(mu);
      if (!job->done && !wait) return {};
      done.wait(lock, [&] { return job->done; });
    }
    std::unique_ptr<Job> owned = std::move(in_flight.front());
    in_flight.pop_front();
    if (!owned->ok) return Error::New("zip: deflate failed");
    crc = static_cast<std::uint32_t>(crc32_combine(crc, owned->crc, static_cast<z_off_t>(owned->in.size())));
    size_out += owned->out.size();
    Error err = sink(owned->out);
    spare.push_back(std::move(owned));
    return err;
  }

  // Passes on every chunk at the front that is already done.
  Error EmitReady(Sink sink) {
    while (!in_flight.empty()) {
      {
        std::lock_guard lock(mu);
        if (!in_flight.front()->done) return {};
      }
      if (Error err = EmitFirst(sink, true)) return err;
    }
    return {};
  }
};

ParallelDeflate::ParallelDeflate(unsigned threads) : s_(std::make_unique<State>()) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  threads = std::min(threads, kMaxThreads);
  s_->bound = threads;
  s_->max_in_flight = 2 * static_cast<std::size_t>(threads);
  s_->workers.reserve(threads);
}

ParallelDeflate::~ParallelDeflate() {
  {
    std::lock_guard lock(s_->mu);
    s_->stop = true;
    s_->todo.clear();
  }
  s_->work.notify_all();
  for (std::thread& t : s_->workers) t.join();
}

void ParallelDeflate::Begin() {
  // Chunks of an abandoned stream may still be in flight: wait them out, so
  // none of their output is mistaken for the new stream's.
  while (!s_->in_flight.empty()) {
    Job* job = s_->in_flight.front().get();
    {
      std::unique_lock lock(s_->mu);
      s_->done.wait(lock, [&] { return job->done; });
    }
    s_->spare.push_back(std::move(s_->in_flight.front()));
    s_->in_flight.pop_front();
  }
  if (s_->filling) s_->spare.push_back(std::move(s_->filling));
  s_->next_dict.clear();
  s_->size_in = s_->size_out = 0;
  s_->crc = 0;
}

Error ParallelDeflate::Write(std::string_view data, Sink sink) {
  while (!data.empty()) {
    if (!s_->filling) s_->StartChunk();
    std::string& in = s_->filling->in;
    const std::size_t take = std::min(kChunk - in.size(), data.size());
    in.append(data.substr(0, take));
    s_->size_in += take;
    data.remove_prefix(take);
    if (in.size() == kChunk)
      if (Error err = s_->Send(false, sink)) return err;
  }
  return s_->EmitReady(sink);
}

Error ParallelDeflate::Finish(Sink sink) {
  // The last chunk may be empty: it then holds only the final block.
  if (!s_->filling) s_->StartChunk();
  if (Error err = s_->Send(true, sink)) return err;
  while (!s_->in_flight.empty())
    if (Error err = s_->EmitFirst(sink, true)) return err;
  s_->next_dict.clear();
  return {};
}

std::uint64_t ParallelDeflate::size_in() const noexcept { return s_->size_in; }
std::uint32_t ParallelDeflate::crc32() const noexcept { return s_->crc; }
std::uint64_t ParallelDeflate::size_out() const noexcept { return s_->size_out; }

}  // namespace quernhold::backup
