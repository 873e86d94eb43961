#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "clients/backend_client.h"
#include "clients/object_store.h"
#include "layout/bucket_layout.h"
#include "layout/recording.h"
#include "util/time_format.h"

namespace streamrec {

// A segment object's format beside its key (bucket_layout.h): the metadata
// its upload carries, and the clip record that announces it, made from a
// finished segment or from an upload salvaged on its own.

// The metadata a segment's upload carries so that it can be salvaged on its
// own: stream, camera, device and channel, and its start in milliseconds
// since the Unix epoch. Values are printable ASCII, percent-encoded where the
// text is not; empty ones are left out.
ObjectMetadata segmentMetadata(const Recording& recording, WallTime start);

// The clip record of a segment completed by its recorder.
ClipRecord segmentClipRecord(const std::string& cameraId, const std::string& bucket,
                             const std::string& key, std::int64_t bytes, std::int64_t durationSec,
                             WallTime start);

// A salvaged upload's clip record from what the store tells before its
// completion: its key (which names its start), the bytes its parts hold and
// when its last part was stored. The camera and the stream are the
// object's, read once it exists (takeObjectFacts).
ClipRecord salvagedClipRecord(const std::string& bucket, const std::string& key, std::int64_t bytes,
                              WallTime lastPartStored);

// Completes a salvaged record from its object's HEAD: the camera, the start
// to the millisecond and the size; returns the stream the metadata names.
std::string takeObjectFacts(ClipRecord& record, const ObjectHead& head);

}  // namespace streamrec
