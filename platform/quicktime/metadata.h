// QuickTime metadata: the movie's keyed items and timed metadata tracks.
//
// Movie items live in moov/meta: a 'hdlr' of type 'mdta', a 'keys' list (keyspace + key
// name) and an 'ilst' whose item atoms are typed by the 1-based key index and hold 'data'
// atoms (type indicator, locale, value). Timed metadata tracks ('meta' handler) describe their
// keys in a 'mebx' sample entry: its 'keys' atom holds one atom per local key index with a
// 'keyd' (keyspace + name) and a 'dtyp' (data type); each sample is a run of items, an atom
// typed by the local key index whose payload is the value.
//
// Data types are named as the platform names them ("com.apple.metadata.datatype.int8");
// the well-known ones are written in their compact numeric form.
//
// Reading fails with QuickTimeError on malformed atoms; pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/quicktime/atom-writer.h"
#include "platform/quicktime/movie.h"

namespace tessel::quicktime {

inline constexpr const char* kContentIdentifierKey = "com.apple.quicktime.content.identifier";
inline constexpr const char* kStillImageTimeIdentifier = "mdta/com.apple.quicktime.still-image-time";
inline constexpr const char* kInt8DataType = "com.apple.metadata.datatype.int8";
inline constexpr const char* kUtf8DataType = "com.apple.metadata.datatype.UTF-8";

// ---- movie items -----------------------------------------------------------------

struct MetadataItem {
  std::string keyspace;   // "mdta"
  std::string key;        // "com.apple.quicktime.content.identifier"
  std::uint32_t typeIndicator = 0;  // 1 for UTF-8 text
  Bytes value;

  // The value as text when it is UTF-8 (type 1) or UTF-16 (type 2).
  std::optional<std::string> stringValue() const;
  // keyspace + "/" + key, the platform's identifier for the item.
  std::string identifier() const { return keyspace + "/" + key; }
};

// The items of moov/meta (mdta handler) in 'ilst' order; none when there is no such meta.
std::vector<MetadataItem> readMovieMetadata(const ByteSource& source, const Movie& movie);
// The string value of the first item with key kContentIdentifierKey, or nothing.
std::optional<std::string> readContentIdentifier(const ByteSource& source, const Movie& movie);

// A moov/meta atom holding the given text items (key in the "mdta" keyspace, UTF-8 value).
Node movieMetadataAtom(const std::vector<std::pair<std::string, std::string>>& items);
// Sets one text item in a moov tree: replaces the item of that key or adds it, keeping the
// other items; a moov without a QuickTime 'meta' gets one.
void setMovieMetadataText(Node& moov, const std::string& key, const std::string& value);

// ---- timed metadata ---------------------------------------------------------------

struct TimedMetadataKey {
  std::string identifier;  // keyspace "/" key, e.g. kStillImageTimeIdentifier
  std::string dataType;    // e.g. kInt8DataType
  std::uint32_t localId = 0;  // the item type samples use; written as the 1-based position
};

struct TimedMetadataItem {
  std::uint32_t localId = 0;  // the key's local id in the sample description
  std::string identifier;     // filled when read through a description
  std::string dataType;
  Bytes value;
};

struct TimedMetadataGroup {
  double start = 0;     // seconds, movie timeline
  double duration = 0;  // seconds
  std::vector<TimedMetadataItem> items;
};

// The keys of a 'mebx' sample entry in the order they are listed.
std::vector<TimedMetadataKey> readMebxKeys(const ByteSource& source, const Atom& sampleEntry);
// The items of one timed metadata sample.
std::vector<TimedMetadataItem> parseMetadataSample(ByteView sample);

// The groups of a timed metadata track in presentation order, each item named through the
// sample's 'mebx' description. A description that is not 'mebx', or an item whose local id
// the description does not list, fails.
std::vector<TimedMetadataGroup> readTimedMetadata(const ByteSource& source, const Movie& movie, const Track& track);
// The first item of the group with the identifier, or null.
const TimedMetadataItem* findItem(const TimedMetadataGroup& group, std::string_view identifier);

// An 'stsd' holding one 'mebx' entry describing the keys (local ids 1, 2, ... in order).
Node mebxDescription(const std::vector<TimedMetadataKey>& keys);
// One timed metadata sample from its items (local id and value).
Bytes metadataSample(const std::vector<TimedMetadataItem>& items);

}  // namespace tessel::quicktime
