#include "playback/playback.h"

#include <algorithm>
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
    runs.push_back({fragment.trackId, fragment.decodeTime, fragment.duration(),
                    std::vector<Fmp4Sample>(fragment.samples.begin(), fragment.samples.end())});
  }
};

// A digest of a fragment group's media data: the size of its mdat boxes'
// bodies and their first bytes (a frame's headers and the start of its
// picture), enough to tell frames of one decode time apart at the cost of
// a few hundred bytes a frame, not all of them.
std::size_t mediaDigest(std::span<const char> group) {
  constexpr std::size_t kHashed = 256;
  std::size_t digest = 0;
  mp4::eachBox(group, 0, [&](std::span<const char> type, std::span<const char> body, std::size_t) {
    if (!mp4::isType(type, "mdat")) return;
    const std::size_t part = std::hash<std::string_view>{}(
        std::string_view(body.data(), std::min(body.size(), kHashed)));
    digest ^= part + body.size() + 0x9e3779b97f4a7c15ULL + (digest << 6) + (digest >> 2);
  });
  return digest;
}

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
  } else if (init != lastInit_) {
    // Registered anew: the media server restarted, its clock from 0.
    rebase(entry, true);
  } else {
    clockOpen_ = true;  // decided at its first frame
    held_.clear();
  }
  lastInit_ = init;
  for (const MediaFacts::Track& t : media.tracks) {
    TrackState& track = tracks_[t.id];
    track.timescale = t.timescale;
    track.inObject = false;
  }
  keepAbsences(entry);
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
        carryAsRecorded(media, runs.runs);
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

bool Playback::fragment(const CatalogueEntry& entry, std::span<char> group, std::vector<Run> runs,
                        ChunkSink& sink) {
  if (clockOpen_) {
    const auto dating = std::find_if(runs.begin(), runs.end(),
                                     [&](const Run& r) { return r.trackId == datingTrack_; });
    if (dating == runs.end()) {
      // Sound before the first frame (a new pull's burst): it goes out
      // with the clock that frame decides.
      held_.push_back(Held{std::string(group.data(), group.size()), runs});
      return true;
    }
    clockOpen_ = false;
    // Its first frame is one the answer holds (a new pull's repeats): the
    // media time follows on, whatever the wall clock says. Else the wall
    // clock tells where it lies.
    if (!heldAlready(*dating, group)) rebase(entry);
    std::vector<Held> before;
    before.swap(held_);
    for (Held& h : before) {
      if (!fragment(entry, std::span<char>(h.group.data(), h.group.size()), std::move(h.runs),
                    sink)) {
        return false;
      }
    }
  }
  // Where each run goes out, and what of it the answer holds already.
  std::vector<std::int64_t> outs;
  std::vector<SampleCut> cuts;
  outs.reserve(runs.size());
  cuts.reserve(runs.size());
  bool anyNew = false;
  bool anyCut = false;
  bool afterEnd = false;
  for (const Run& run : runs) {
    outs.push_back(outTime(run.trackId, run.decodeTime));
    cuts.push_back(repeatedSamples(run, outs.back()));
    if (cuts.back().samples < run.samples.size()) anyNew = true;
    if (cuts.back().samples > 0) anyCut = true;
    if (run.trackId == datingTrack_ && run.decodeTime > endDecode_) afterEnd = true;
  }
  if (!anyNew) return true;  // written already, from the object before
  std::string cut;
  if (anyCut) {
    // The samples held already are left out, sample by sample; a group
    // that cannot be rewritten so goes out whole.
    if (auto made = dropLeadingSamples(group, cuts)) {
      cut = std::move(*made);
      group = std::span<char>(cut.data(), cut.size());
      std::size_t kept = 0;
      for (std::size_t r = 0; r < runs.size(); ++r) {
        Run& run = runs[r];
        if (cuts[r].samples == run.samples.size()) continue;  // its track fragment is gone
        std::uint64_t left = 0;
        for (std::uint32_t i = 0; i < cuts[r].samples; ++i) left += run.samples[i].duration;
        run.samples.erase(run.samples.begin(), run.samples.begin() + cuts[r].samples);
        run.decodeTime += left;
        run.duration -= left;
        outs[kept] = outs[r] + static_cast<std::int64_t>(left);
        if (kept != r) runs[kept] = std::move(run);
        ++kept;
      }
      runs.resize(kept);
      outs.resize(kept);
    }
  }
  // Within one object every sample goes out: where one's time does not
  // pass the one before it (a media server just restarted sends two at 0:
  // its clock began at the second frame, the first belongs a frame
  // earlier), it and the track's samples after it go out where the one
  // before ended, so that no two share a player's frame slot.
  for (std::size_t r = 0; r < runs.size(); ++r) {
    TrackState& track = tracks_[runs[r].trackId];
    if (track.inObject && outs[r] <= track.lastWritten) {
      const std::int64_t to = std::max(track.end, track.lastWritten + 1);
      track.shift += to - outs[r];
      outs[r] = to;
    }
  }

  // Decode times as they go out: each track fragment's own, moved on, in
  // a field wide enough for it (a 32-bit one past 2^32 is made 64-bit).
  std::vector<DecodeTimeField> fields = decodeTimeFields(group);
  // Each field's run: the runs of its track in order.
  std::vector<std::size_t> runOf;
  for (std::size_t next = 0; const DecodeTimeField& field : fields) {
    while (next < runs.size() && runs[next].trackId != field.trackId) ++next;
    if (next == runs.size()) break;
    runOf.push_back(next++);
  }
  bool tooNarrow = false;
  for (std::size_t f = 0; f < runOf.size(); ++f) {
    if (!fields[f].wide && outs[runOf[f]] > std::int64_t{UINT32_MAX}) tooNarrow = true;
  }
  std::string widened;
  if (tooNarrow) {
    auto made = widenDecodeTimes(group);
    if (!made) {
      endWhy_ = "unreadable";
      logf("[{}] 回放: s3://{}/{} 的片段无法改写为 64 位时间，到此为止", stream_,
           entry.record.s3Bucket, entry.record.s3Key);
      pastEnd_ = true;
      return false;
    }
    widened = std::move(*made);
    group = std::span<char>(widened.data(), widened.size());
    fields = decodeTimeFields(group);  // the same fields, in the same order, moved
  }
  for (std::size_t f = 0; f < runOf.size() && f < fields.size(); ++f) {
    const Run& run = runs[runOf[f]];
    const std::int64_t out = outs[runOf[f]];
    TrackState& track = tracks_[run.trackId];
    mp4::putBigEndian(group.data() + fields[f].offset, static_cast<std::uint64_t>(out),
                      fields[f].wide ? 8 : 4);
    track.written = true;
    track.inObject = true;
    track.lastRaw = static_cast<std::int64_t>(run.decodeTime);
    track.end = out + static_cast<std::int64_t>(run.duration);
    track.lastWritten = run.samples.empty()
                            ? out
                            : track.end - static_cast<std::int64_t>(run.samples.back().duration);
    if (run.trackId == datingTrack_) {
      recent_.push_back(Written{out, mediaDigest(group)});
      const std::int64_t keep = std::int64_t{kRecentSeconds} * track.timescale;
      while (!recent_.empty() && recent_.front().out < out - keep) recent_.pop_front();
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

// Once a write fails, clientGone_ keeps further writes from being tried. bytes_ grows only by what
// the sink accepted.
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

void Playback::carryAsRecorded(const MediaFacts& media, std::vector<Run>& runs) {
  // A read that starts after a 32-bit wrap inside the object sees the
  // times from there on as they are stored, less than its first: they are
  // carried as the recorder's reader carried them from the object's start.
  for (Run& run : runs) {
    const auto track =
        std::find_if(media.tracks.begin(), media.tracks.end(),
                     [&](const MediaFacts::Track& t) { return t.id == run.trackId; });
    if (track != media.tracks.end()) run.decodeTime = asRecorded(*track, run.decodeTime);
  }
}

SampleCut Playback::repeatedSamples(const Run& run, std::int64_t out) const {
  const auto found = tracks_.find(run.trackId);
  if (found == tracks_.end()) return {};
  const TrackState& track = found->second;
  if (!track.written || track.inObject) return {};
  // A sample that begins before the middle of the last one written lies
  // inside what was written; one that begins later follows on (a source
  // that rounds durations to its timescale may write one a tick long).
  const std::int64_t heldUntil =
      track.lastWritten + std::max<std::int64_t>((track.end - track.lastWritten + 1) / 2, 1);
  SampleCut cut;
  std::int64_t at = out;
  for (const Fmp4Sample& sample : run.samples) {
    if (at >= heldUntil) break;
    ++cut.samples;
    cut.bytes += sample.size;
    at += sample.duration;
  }
  return cut;
}

bool Playback::heldAlready(const Run& run, std::span<const char> group) const {
  if (recent_.empty()) return false;
  const std::int64_t out = outTime(run.trackId, run.decodeTime);
  const std::size_t digest = mediaDigest(group);
  return std::any_of(recent_.begin(), recent_.end(),
                     [&](const Written& w) { return w.out == out && w.digest == digest; });
}

std::int64_t Playback::outTime(std::uint32_t trackId, std::uint64_t decodeTime) const {
  const auto found = tracks_.find(trackId);
  if (found == tracks_.end()) return static_cast<std::int64_t>(decodeTime);
  const TrackState& track = found->second;
  std::int64_t out = static_cast<std::int64_t>(decodeTime) + track.shift;
  if (track.timescale == 0) return out;
  for (const Away& a : away_) {
    // Compared in seconds, across the two timescales.
    if (static_cast<unsigned __int128>(a.at) * track.timescale >
        static_cast<unsigned __int128>(decodeTime) * a.timescale) {
      continue;
    }
    out += a.ms * track.timescale / 1000;
  }
  return out;
}

void Playback::keepAbsences(const CatalogueEntry& entry) {
  const MediaFacts::Track* dating = entry.media.dating();
  for (const MediaFacts::Absence& a : entry.media.absences) {
    // An absence that the object before also held is kept once.
    const bool known = std::any_of(away_.begin(), away_.end(), [&](const Away& w) {
      const double apart =
          static_cast<double>(w.at) / w.timescale - static_cast<double>(a.at) / dating->timescale;
      return std::abs(apart) < 0.5;
    });
    if (!known) away_.push_back(Away{a.at, dating->timescale, a.wallMs});
  }
}

void Playback::rebase(const CatalogueEntry& entry, bool restarted) {
  const MediaFacts::Track* dating = entry.media.dating();
  const TrackState& last = tracks_[dating->id];
  if (!last.written || !haveEnd_) return;
  const std::int64_t first = outTime(dating->id, dating->firstDecode);
  // Where this object's first frame should lie, by the wall clock, on the
  // timeline written so far; a new pull's repeated group of pictures lies
  // there too, a clock that went back (or jumped) does not.
  const double gap = seconds(entry.media.firstFrameAt.value_or(endWall_) - endWall_);
  const double expected = static_cast<double>(last.end) / dating->timescale + gap;
  const double actual = static_cast<double>(first) / dating->timescale;
  const auto near = [&](double at) {
    return std::abs(at - expected) <= static_cast<double>(kClockSlackSeconds);
  };
  // A 32-bit clock that wrapped between the objects (the media server's
  // milliseconds, after about 49.7 days of one stream): each track's times
  // fell by about 2^32 of its own ticks, and are carried by exactly that
  // when the wall clock agrees.
  const auto carryOf = [&](const MediaFacts::Track& t) {
    const TrackState& state = tracks_[t.id];
    const std::int64_t fall = state.lastRaw - static_cast<std::int64_t>(t.firstDecode);
    return state.written && fall > kWrap / 2 ? (fall + kWrap / 2) / kWrap * kWrap : 0;
  };
  if (const std::int64_t carry = carryOf(*dating);
      !restarted && carry != 0 && near(static_cast<double>(first + carry) / dating->timescale)) {
    for (const MediaFacts::Track& track : entry.media.tracks) {
      tracks_[track.id].shift += carryOf(track);
    }
    return;
  }
  if (!restarted && near(actual)) return;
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
  away_.clear();  // the absences of the clock before are behind
  logf("[{}] 回放: s3://{}/{} 的时间戳与墙钟不符（媒体服务器重启？），按墙钟接续", stream_,
       entry.record.s3Bucket, entry.record.s3Key);
}

}  // namespace streamrec
