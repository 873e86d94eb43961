#include "recorder/spool.h"

#include <algorithm>
#include <cstdint>
#include <system_error>

#include <sys/mman.h>
#include <unistd.h>

#include "util/backoff.h"
#include "util/log.h"

namespace streamrec {

bool RecordingPolicy::spoolsIn(const Spool* spool) const {
  return holdsForStore() && spool != nullptr && spool->enabled();
}

Spool::Spool(std::size_t budget, const Clock& clock, Metrics& metrics)
    : budget_(budget), clock_(clock), metrics_(metrics) {}

Spool::~Spool() {
  std::vector<std::thread> uploaders;
  {
    MutexLock lock(mu_);
    stopping_ = true;
    changed_.notifyAll();
    for (auto& [name, stream] : streams_) {
      if (stream->uploader.joinable()) uploaders.push_back(std::move(stream->uploader));
    }
  }
  for (std::thread& uploader : uploaders) uploader.join();
}

bool Spool::holds(const std::string& stream) const {
  MutexLock lock(mu_);
  const auto it = streams_.find(stream);
  return it != streams_.end() && !it->second->segments.empty();
}

Spool::HeldSegment* Spool::adopt(const std::string& stream, std::unique_ptr<SegmentUpload> upload,
                                 ObjectMetadata metadata, std::int64_t number,
                                 const std::string& why) {
  auto segment = std::make_unique<HeldSegment>();
  segment->upload = std::move(upload);
  segment->metadata = std::move(metadata);
  segment->number = number;
  segment->stream = stream;
  segment->storedBytes = static_cast<std::size_t>(segment->upload->acceptedBytes());
  segment->key = segment->upload->key();
  HeldSegment* adopted = segment.get();
  bool began = false;
  {
    MutexLock lock(mu_);
    auto& entry = streams_[stream];
    if (!entry) entry = std::make_unique<Stream>();
    Stream& held = *entry;
    if (held.segments.empty()) {
      began = true;
      held.since = clock_.monoNow();
      held.storedSegments = 0;
      held.storedBytes = 0;
      held.caughtUpTold = false;
    }
    if (!why.empty()) held.why = why;
    held.segments.push_back(std::move(segment));
    if (!held.uploading) {
      // The last uploader has ended (or is about to, with nothing left):
      // a new one takes over.
      if (held.uploader.joinable()) held.uploader.join();
      try {
        held.uploader = std::thread([this, stream] { this->upload(stream); });
        held.uploading = true;
      } catch (const std::system_error& e) {
        // Without an uploader the video stays held until the next segment
        // tries again; the budget still bounds it.
        held.why = "无法创建上传线程: " + e.code().message();
      }
    }
    publish();
    changed_.notifyAll();
  }
  if (began) {
    logf("[{}] 对象存储暂不可用（{}），视频暂存在内存中，继续录制", stream,
         why.empty() ? "?" : why);
  }
  return adopted;
}

void Spool::hold(HeldSegment* segment, HeldPart part) {
  // A part is often much smaller than its storage (a short segment's last
  // part): the pages past its bytes go back to the system, so that memory
  // follows the video held. They come back zeroed when the storage is used
  // again; nothing is copied.
  static const auto kPage = static_cast<std::size_t>(sysconf(_SC_PAGE_SIZE));
  const auto misaligned = reinterpret_cast<std::uintptr_t>(part.storage.get()) % kPage;
  // The storage's whole pages past the part's last byte.
  const std::size_t from = (misaligned + part.size + kPage - 1) / kPage * kPage - misaligned;
  const std::size_t to = (misaligned + part.capacity) / kPage * kPage - misaligned;
  if (to > from) madvise(part.storage.get() + from, to - from, MADV_DONTNEED);
  part.counted = (part.size + kPage - 1) / kPage * kPage;
  std::vector<std::string> lines;
  {
    MutexLock lock(mu_);
    if (segment->dropped) {
      // Given up while it was read: the rest of it goes too.
      heldBytes_ += part.counted;
      recycle(std::move(part));
      return;
    }
    lines = makeRoom(part.counted);
    heldBytes_ += part.counted;
    segment->heldBytes += part.counted;
    segment->parts.push_back(std::move(part));
    publish();
    changed_.notifyAll();
  }
  for (const std::string& line : lines) logLine(line);
}

void Spool::whole(HeldSegment* segment, SegmentContent content) {
  MutexLock lock(mu_);
  segment->content = std::move(content);
  segment->whole = true;
  changed_.notifyAll();
}

std::unique_ptr<SegmentUpload> Spool::takeBack(HeldSegment* segment) {
  std::unique_ptr<HeldSegment> taken;
  {
    MutexLock lock(mu_);
    Stream& stream = *streams_.at(segment->stream);
    // Busy first: while its uploader is at it, the upload is the uploader's.
    if (segment->busy || stream.segments.empty() || stream.segments.front().get() != segment ||
        !segment->upload->opened() || !segment->parts.empty() || segment->dropped) {
      return nullptr;
    }
    taken = std::move(stream.segments.front());
    stream.segments.pop_front();
    publish();
    changed_.notifyAll();  // its uploader finds nothing left
  }
  return std::move(taken->upload);
}

std::unique_ptr<char[]> Spool::storage(std::size_t capacity) {
  {
    MutexLock lock(mu_);
    // Part buffers have one capacity today; a storage of another size is
    // never handed out for it.
    const auto same = std::ranges::find(free_, capacity, &HeldPart::capacity);
    if (same != free_.end()) {
      auto reused = std::move(same->storage);
      free_.erase(same);
      return reused;
    }
  }
  return std::make_unique_for_overwrite<char[]>(capacity);
}

std::vector<std::string> Spool::makeRoom(std::size_t incoming) {
  std::vector<std::string> lines;
  while (heldBytes_ + incoming > budget_) {
    // The stream holding the most that has a whole segment to give up.
    Stream* victim = nullptr;
    HeldSegment* oldest = nullptr;
    std::string victimName;
    std::size_t most = 0;
    for (auto& [name, stream] : streams_) {
      std::size_t bytes = 0;
      HeldSegment* first = nullptr;
      for (const auto& segment : stream->segments) {
        bytes += segment->heldBytes;
        if (!first && segment->whole && !segment->dropped && segment->heldBytes > 0) {
          first = segment.get();
        }
      }
      if (first && bytes > most) {
        most = bytes;
        victim = stream.get();
        oldest = first;
        victimName = name;
      }
    }
    // Only segments under way are held: they are kept, over the budget.
    if (!victim) break;
    std::size_t bytes = 0;
    for (const HeldPart& part : oldest->parts) bytes += part.size;
    lines.push_back(
        fmt::format("[{}] 暂存空间已满（{} 字节），丢弃最早的暂存分段: key={} start={} bytes={}",
                    victimName, budget_, oldest->key, formatTime(oldest->upload->start().wall),
                    bytes + oldest->storedBytes));
    metrics_.spoolDroppedSegments.Increment();
    metrics_.spoolDroppedBytes.Increment(static_cast<double>(bytes));
    oldest->dropped = true;
    release(*oldest);
  }
  return lines;
}

void Spool::release(HeldSegment& segment) {
  const bool keepFirst = segment.sending && !segment.parts.empty();
  while (segment.parts.size() > (keepFirst ? 1 : 0)) {
    segment.heldBytes -= segment.parts.back().counted;
    recycle(std::move(segment.parts.back()));
    segment.parts.pop_back();
  }
}

void Spool::recycle(HeldPart part) {
  heldBytes_ -= part.counted;
  // A few storages are kept for the next parts: their pages are touched.
  if (free_.size() < defaults::kSpoolFreeStorages) {
    free_.push_back(HeldPart{std::move(part.storage), part.capacity});
  }
}

Spool::Held Spool::heldOf(const Stream& stream) const {
  Held held;
  for (const auto& segment : stream.segments) {
    if (segment->dropped) continue;
    for (const HeldPart& part : segment->parts) held.bytes += static_cast<std::int64_t>(part.size);
    ++held.segments;
    // The oldest video held in memory: a segment whose parts are all stored
    // (or that holds none yet) holds none.
    if (!held.oldest && !segment->parts.empty()) held.oldest = segment->upload->start().wall;
  }
  held.setAside = static_cast<std::int64_t>(stream.locked.size());
  held.why = stream.why;
  return held;
}

Spool::Held Spool::held(const std::string& stream) const {
  MutexLock lock(mu_);
  const auto it = streams_.find(stream);
  return it == streams_.end() ? Held{} : heldOf(*it->second);
}

void Spool::publish() {
  std::int64_t bytes = 0;
  std::int64_t segments = 0;
  std::optional<WallTime> oldest;
  for (const auto& [name, stream] : streams_) {
    const Held held = heldOf(*stream);
    bytes += held.bytes;
    segments += held.segments;
    if (held.oldest && (!oldest || *held.oldest < *oldest)) oldest = held.oldest;
  }
  metrics_.spoolBytes.Set(static_cast<double>(bytes));
  metrics_.spoolSegments.Set(static_cast<double>(segments));
  metrics_.spoolOldestStart.Set(
      oldest ? std::chrono::duration<double>(oldest->time_since_epoch()).count() : 0.0);
}

std::map<std::string, Spool::Held> Spool::waitUntilStored(
    std::chrono::steady_clock::time_point deadline) {
  MutexLock lock(mu_);
  const auto empty = [this]() REQUIRES(mu_) {
    return std::all_of(streams_.begin(), streams_.end(),
                       [](const auto& entry) { return entry.second->segments.empty(); });
  };
  while (!empty() && clock_.waitUntil(mu_, changed_, deadline)) {
  }
  std::map<std::string, Held> left;
  for (const auto& [name, stream] : streams_) {
    if (!stream->segments.empty()) left[name] = heldOf(*stream);
  }
  return left;
}

}  // namespace streamrec
