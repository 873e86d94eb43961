#include "playback/playback.h"

#include <cmath>
#include <optional>

#include "catalogue/coverage.h"
#include "media/fmp4_reader.h"
#include "media/init_segment.h"
#include "media/mp4_box.h"
#include "playback/fragment_splitter.h"
#include "util/log.h"

namespace streamrec {

namespace {

// Each track's run of one fragment group, as the object's reader tells it.
struct Runs : Fmp4Reader::Listener {
  std::vector<Playback::Run> runs;
  void tracksRead(std::span<const Fmp4Track>) override {}
  void fragmentRead(const Fmp4Fragment& fragment) override {
    runs.push_back({fragment.trackId, fragment.decodeTime, fragment.duration()});
  }
};

double seconds(std::chrono::system_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

Playback::Playback(ObjectStore& store, Catalogue& catalogue, Metrics& metrics, std::string stream,
                   WallTime from, WallTime to, std::vector<std::string> keys, std::size_t next,
                   CatalogueEntry first, std::string firstInit, bool skipped)
    : store_(store),
      catalogue_(catalogue),
      metrics_(metrics),
      stream_(std::move(stream)),
      from_(from),
      to_(to),
      keys_(std::move(keys)),
      next_(next),
      first_(std::move(first)),
      init_(std::move(firstInit)),
      skipped_(skipped) {}

Result<std::string> Playback::readInit(ObjectStore& store, const std::string& stream,
                                       const CatalogueEntry& entry) {
  const std::string& bucket = entry.record.s3Bucket;
  const std::string& key = entry.record.s3Key;
  std::string init;
  if (auto read =
          store.readObject(bucket, key, 0, static_cast<std::int64_t>(entry.media.initBytes) - 1,
                           [&](std::span<const char> bytes) {
                             init.append(bytes.data(), bytes.size());
                             return true;
                           });
      !read) {
    logf("[{}] 回放: 读取 s3://{}/{} 失败: {}", stream, bucket, key, read.error().message);
    return std::unexpected(read.error());
  }
  return init;
}

bool Playback::run(ChunkSink& sink) {
  const auto failed = [&] {
    metrics_.playbackFailures.Increment();
    metrics_.playbackBytes.Increment(static_cast<double>(bytes_));
    return false;
  };
  Object step = play(first_, true, sink);
  for (; step == Object::kGoOn && next_ < keys_.size(); ++next_) {
    auto entry = catalogue_.read(keys_[next_]);
    if (!entry) {
      logf("[{}] 回放: 读取目录条目失败: {}", stream_, entry.error().message);
      return failed();
    }
    const std::optional<CatalogueEntry>& found = *entry;
    if (!found.has_value()) continue;  // removed since the listing: no object
    const CatalogueEntry& e = *found;
    if (wallSpan(e).from >= to_) break;
    const Holds holds = holdsIn(e, from_, to_);
    if (holds == Holds::kUnreadable) {
      logf("[{}] 回放: s3://{}/{} 的媒体未知，跳过", stream_, e.record.s3Bucket, e.record.s3Key);
      skipped_ = true;
    }
    if (holds == Holds::kVideo) step = play(e, false, sink);
  }
  if (step == Object::kFailed || !flush(sink)) return failed();
  if (endWhy_.empty()) endWhy_ = skipped_ ? "unreadable" : "complete";
  sink.trailer(kEndTrailer, endWhy_);
  metrics_.playbacksServed.Increment();
  metrics_.playbackBytes.Increment(static_cast<double>(bytes_));
  return true;
}

Playback::Object Playback::play(const CatalogueEntry& entry, bool first, ChunkSink& sink) {
  const MediaFacts& media = entry.media;
  const MediaFacts::Track* dating = media.dating();
  if (dating == nullptr || !media.firstFrameAt) return Object::kGoOn;
  const std::string& bucket = entry.record.s3Bucket;
  const std::string& key = entry.record.s3Key;

  // The first object's init segment was read before the answer began.
  auto initRead = first ? Result<std::string>(init_) : readInit(store_, stream_, entry);
  if (!initRead) return Object::kFailed;
  const std::string& init = *initRead;
  if (first) {
    out_ += init;
  } else if (!sameTracks(init, init_)) {
    endWhy_ = "init-changed";
    return Object::kEnd;
  } else {
    rebase(entry);
  }
  // The init segment at once: the client has its first byte.
  if (first && !flush(sink)) return Object::kFailed;

  datingTrack_ = dating->id;
  endDecode_ = media.decodeAt(to_);
  std::uint64_t offset = media.initBytes;
  if (first && dating->kind == Fmp4Track::Kind::kVideo && !media.keyframes.empty()) {
    // The keyframe at or before the start: a player decodes from there.
    const std::uint64_t start = media.decodeAt(from_);
    offset = media.keyframes.front().offset;
    for (const MediaFacts::Keyframe& k : media.keyframes) {
      if (k.decodeTime <= start) offset = k.offset;
    }
  }

  Runs runs;
  Fmp4Reader reader(runs);
  reader.feed(init);
  std::string why;
  FragmentSplitter splitter(
      [&](std::span<char> group) {
        runs.runs.clear();
        reader.feed(group);
        if (!reader.understood()) {
          why = reader.why();
          return false;
        }
        return fragment(entry, group, runs.runs, sink);
      },
      kLargestFragment);
  auto read = store_.readObject(bucket, key, static_cast<std::int64_t>(offset), -1,
                                [&](std::span<const char> bytes) { return splitter.feed(bytes); });
  if (!read) {
    logf("[{}] 回放: 读取 s3://{}/{} 失败: {}", stream_, bucket, key, read.error().message);
    return Object::kFailed;
  }
  if (clientGone_ || !flush(sink)) return Object::kFailed;
  if (why.empty() && !splitter.why().empty()) why = splitter.why();
  if (!why.empty()) {
    logf("[{}] 回放: s3://{}/{} 无法读下去（{}），到此为止", stream_, bucket, key, why);
    endWhy_ = "unreadable";
    return Object::kEnd;
  }
  return pastEnd_ ? Object::kEnd : Object::kGoOn;
}

bool Playback::fragment(const CatalogueEntry& entry, std::span<char> group,
                        const std::vector<Run>& runs, ChunkSink& sink) {
  bool anyNew = false;
  bool afterEnd = false;
  for (const Run& run : runs) {
    const TrackState& track = tracks_[run.trackId];
    const auto out = static_cast<std::int64_t>(run.decodeTime) + track.shift;
    if (!track.written || out > track.lastWritten) anyNew = true;
    if (run.trackId == datingTrack_ && run.decodeTime > endDecode_) afterEnd = true;
  }
  if (!anyNew) return true;  // written already, from the object before

  // Decode times as they go out: each track fragment's own, moved on, in
  // a field wide enough for it (a 32-bit one past 2^32 is made 64-bit).
  std::vector<DecodeTimeField> fields = decodeTimeFields(group);
  std::optional<std::string> widened;
  for (std::size_t next = 0; const DecodeTimeField& field : fields) {
    while (next < runs.size() && runs[next].trackId != field.trackId) ++next;
    if (next == runs.size()) break;
    const Run& run = runs[next++];
    const auto out = static_cast<std::int64_t>(run.decodeTime) + tracks_[run.trackId].shift;
    if (!field.wide && out > std::int64_t{UINT32_MAX}) {
      widened = widenDecodeTimes(group);
      if (!widened) {
        endWhy_ = "unreadable";
        logf("[{}] 回放: s3://{}/{} 的片段无法改写为 64 位时间，到此为止", stream_,
             entry.record.s3Bucket, entry.record.s3Key);
        pastEnd_ = true;
        return false;
      }
      group = std::span<char>(widened->data(), widened->size());
      fields = decodeTimeFields(group);
      break;
    }
  }
  std::size_t next = 0;
  for (const DecodeTimeField& field : fields) {
    while (next < runs.size() && runs[next].trackId != field.trackId) ++next;
    if (next == runs.size()) break;
    const Run& run = runs[next++];
    TrackState& track = tracks_[run.trackId];
    const auto out = static_cast<std::int64_t>(run.decodeTime) + track.shift;
    mp4::putBigEndian(group.data() + field.offset, static_cast<std::uint64_t>(out),
                      field.wide ? 8 : 4);
    track.written = true;
    track.lastWritten = out;
    track.end = out + static_cast<std::int64_t>(run.duration);
    if (run.trackId == datingTrack_) {
      haveEnd_ = true;
      endWall_ = entry.media.wallAt(run.decodeTime + run.duration).value_or(WallTime{});
    }
  }
  appendWithoutIndexes(group, out_);
  if (out_.size() >= kChunkBytes && !flush(sink)) return false;
  if (afterEnd) {
    pastEnd_ = true;
    return false;
  }
  return true;
}

bool Playback::flush(ChunkSink& sink) {
  if (clientGone_) return false;
  if (out_.empty()) return true;
  if (!sink.write(out_)) {
    clientGone_ = true;
    logf("[{}] 回放: 客户端不再读取，中止", stream_);
    return false;
  }
  bytes_ += static_cast<std::int64_t>(out_.size());
  out_.clear();
  return true;
}

void Playback::rebase(const CatalogueEntry& entry) {
  const MediaFacts::Track* dating = entry.media.dating();
  const TrackState& last = tracks_[dating->id];
  if (!last.written || !haveEnd_) return;
  // Where this object's first frame should lie, by the wall clock, on the
  // timeline written so far; a new pull's repeated group of pictures lies
  // there too, a clock that went back (or jumped) does not.
  const double gap = seconds(entry.media.firstFrameAt.value_or(endWall_) - endWall_);
  const double expected = static_cast<double>(last.end) / dating->timescale + gap;
  const double actual =
      static_cast<double>(static_cast<std::int64_t>(dating->firstDecode) + last.shift) /
      dating->timescale;
  if (std::abs(actual - expected) <= static_cast<double>(kClockSlackSeconds)) return;
  // One move for every track, taken from the dating track and put in each
  // track's timescale: the tracks keep their distance from each other (a
  // pull's sound need not begin with its picture).
  const std::int64_t move = std::llround(std::max(expected, 0.0) * dating->timescale) -
                            static_cast<std::int64_t>(dating->firstDecode);
  for (const MediaFacts::Track& track : entry.media.tracks) {
    tracks_[track.id].shift =
        track.id == dating->id
            ? move
            : std::llround(static_cast<double>(move) * track.timescale / dating->timescale);
  }
  logf("[{}] 回放: s3://{}/{} 的时间戳与墙钟不符（媒体服务器重启？），按墙钟接续", stream_,
       entry.record.s3Bucket, entry.record.s3Key);
}

}  // namespace streamrec
