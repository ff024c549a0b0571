/*
 * Converts between QuickTime metadata atoms and plain values, for the keyed items in moov/meta and
 * for timed metadata tracks. Movie items are read through rawItems, which joins 'keys' and 'ilst'
 * by index, and written through metaFromRaw, which numbers them afresh. Timed tracks are read by
 * resolving the sample descriptions first and then naming the samples' items through them. For
 * writing, mebxDescription and metadataSample must agree on local ids, which are positions in the
 * key list.
 */
#include "platform/quicktime/metadata.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace tessel::quicktime {

namespace {

constexpr std::uint64_t kMaxMetadataBytes = 16u << 20;

// QuickTime's well-known data types that have a platform name.
struct WellKnownType {
  std::uint32_t code;
  const char* name;
};
constexpr std::array kWellKnownTypes{
    WellKnownType{1, "com.apple.metadata.datatype.UTF-8"},   WellKnownType{2, "com.apple.metadata.datatype.UTF-16"},
    WellKnownType{23, "com.apple.metadata.datatype.float32"}, WellKnownType{24, "com.apple.metadata.datatype.float64"},
    WellKnownType{65, "com.apple.metadata.datatype.int8"},    WellKnownType{66, "com.apple.metadata.datatype.int16"},
    WellKnownType{67, "com.apple.metadata.datatype.int32"},   WellKnownType{74, "com.apple.metadata.datatype.int64"},
    WellKnownType{75, "com.apple.metadata.datatype.uint8"},   WellKnownType{76, "com.apple.metadata.datatype.uint16"},
    WellKnownType{77, "com.apple.metadata.datatype.uint32"},  WellKnownType{78, "com.apple.metadata.datatype.uint64"},
};
// Carries a code the table lacks through the text form: code 21 reads as this prefix followed by
// 21, and dataTypeBytes turns that back into 21.
constexpr const char* kWellKnownPrefix = "com.apple.quicktime.well-known-type.";

std::string dataTypeName(ByteView dtyp) {
  Reader r(dtyp, "dtyp");
  std::uint32_t ns = r.u32();
  if (ns == 0) {
    std::uint32_t code = r.u32();
    for (const auto& t : kWellKnownTypes) {
      if (t.code == code) {
        return t.name;
      }
    }
    return fmt::format("{}{}", kWellKnownPrefix, code);
  }
  if (ns == 1) {
    auto rest = r.take(r.remaining());
    return std::string(rest.begin(), rest.end());
  }
  r.fail(fmt::format("unknown namespace {}", ns));
}

// The inverse of dataTypeName. The table is tried first, then the numbered prefix, and a remaining
// name is stored as text in namespace 1, so a custom type needs no entry in the table.
Bytes dataTypeBytes(const std::string& name) {
  Writer w;
  for (const auto& t : kWellKnownTypes) {
    if (name == t.name) {
      w.u32(0).u32(t.code);
      return std::move(w).take();
    }
  }
  std::string_view prefix = kWellKnownPrefix;
  if (name.starts_with(prefix)) {
    std::uint32_t code = 0;
    for (char c : name.substr(prefix.size())) {
      // The limit is tested before the multiplication: from at most 100,000,000 the next step
      // gives at most 1,000,000,009, which fits 32 bits.
      if (c < '0' || c > '9' || code > 100'000'000) {
        throw QuickTimeError(fmt::format("bad data type '{}'", name));
      }
      code = code * 10 + std::uint32_t(c - '0');
    }
    w.u32(0).u32(code);
    return std::move(w).take();
  }
  w.u32(1).text(name);
  return std::move(w).take();
}

std::string text(ByteView bytes) { return std::string(bytes.begin(), bytes.end()); }

// Key identifiers are keyspace "/" key; the keyspace is four bytes.
std::pair<std::string, std::string> splitIdentifier(const std::string& identifier) {
  auto slash = identifier.find('/');
  if (slash != 4) {
    throw QuickTimeError(fmt::format("'{}' is not keyspace/key", identifier));
  }
  return {identifier.substr(0, 4), identifier.substr(5)};
}

// One item of moov/meta as stored: its key and its 'data' payload.
struct RawItem {
  std::string keyspace;
  std::string key;
  Bytes data;  // type indicator (4), locale (4), value
};

std::vector<std::pair<std::string, std::string>> parseKeys(ByteView keys) {
  Reader r(keys, "keys");
  r.skip(4);
  std::uint32_t count = r.u32();
  // An entry takes at least 8 bytes, its size and keyspace, so the count is checked against that
  // before reserve() allocates by it.
  r.requireEntries(count, 8);
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t size = r.u32();
    // The size includes these 8 bytes: a key name of 38 characters is stored with size 46. A
    // smaller size would wrap round in the subtraction below.
    if (size < 8) {
      r.fail("key entry too short");
    }
    FourCC ns = r.fourcc();
    auto name = r.take(size - 8);
    out.emplace_back(ns.text(), text(name));
  }
  return out;
}

// Items of an 'ilst' payload: (key index, first 'data' payload).
std::vector<std::pair<std::uint32_t, Bytes>> parseIlst(ByteView ilst) {
  auto source = ByteSource::view(ilst);
  std::vector<std::pair<std::uint32_t, Bytes>> out;
  for (const Atom& item : parseAtoms(source, 0, source.size())) {
    for (const Atom& inner : childAtoms(source, item, 0)) {
      if (inner.type == FourCC("data")) {
        // The item's atom type is read as a number: it is the 1-based index into 'keys', not four
        // letters.
        out.emplace_back(item.type.value, payload(source, inner));
        break;
      }
    }
  }
  return out;
}

std::vector<RawItem> rawItems(ByteView keysPayload, ByteView ilstPayload) {
  auto keys = parseKeys(keysPayload);
  std::vector<RawItem> out;
  for (auto& [index, data] : parseIlst(ilstPayload)) {
    if (index == 0 || index > keys.size()) {
      continue;  // an item without a key is not addressable; skip it
    }
    out.push_back({keys[index - 1].first, keys[index - 1].second, std::move(data)});
  }
  return out;
}

// The handler type sits at byte 8, after version and flags and a zero field; readMovieMetadata and
// setMovieMetadataText skip 8 bytes to check it. The last byte is an empty name.
Node hdlrMdta() {
  Writer w;
  w.versionFlags(0, 0).u32(0).fourcc(FourCC("mdta")).zeros(12).u8(0);
  return Node::leaf(FourCC("hdlr"), std::move(w).take());
}

// Writes both lists in one pass, so that the n-th key and the item atom typed n belong together.
// Old indexes are not kept: once item 2 of 3 is removed, the former third item becomes 2.
Node metaFromRaw(const std::vector<RawItem>& items) {
  Writer keys;
  keys.versionFlags(0, 0).u32(std::uint32_t(items.size()));
  Node ilst = Node::branch(FourCC("ilst"), {});
  std::uint32_t index = 1;
  for (const auto& item : items) {
    keys.u32(std::uint32_t(8 + item.key.size())).fourcc(FourCC::fromText(item.keyspace)).text(item.key);
    ilst.children.push_back(Node::branch(FourCC(index++), {Node::leaf(FourCC("data"), item.data)}));
  }
  return Node::branch(FourCC("meta"), {hdlrMdta(), Node::leaf(FourCC("keys"), std::move(keys).take()), std::move(ilst)});
}

Bytes textData(const std::string& value) {
  Writer w;
  w.u32(1).u32(0).text(value);
  return std::move(w).take();
}

}  // namespace

std::optional<std::string> MetadataItem::stringValue() const {
  if (typeIndicator == 1) {
    return std::string(value.begin(), value.end());
  }
  if (typeIndicator == 2) {
    // UTF-16 big-endian to UTF-8; unpaired surrogates make the value unreadable.
    std::string out;
    // Steps over 16-bit units; an odd last byte is ignored.
    for (std::size_t i = 0; i + 1 < value.size(); i += 2) {
      std::uint32_t c = std::uint32_t(value[i]) << 8 | value[i + 1];
      if (c >= 0xD800 && c < 0xDC00) {
        if (i + 3 >= value.size()) {
          return std::nullopt;
        }
        std::uint32_t low = std::uint32_t(value[i + 2]) << 8 | value[i + 3];
        if (low < 0xDC00 || low >= 0xE000) {
          return std::nullopt;
        }
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step of i passes the
        // low half, which the loop would otherwise take for an unpaired one.
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      } else if (c >= 0xDC00 && c < 0xE000) {
        return std::nullopt;
      }
      if (c < 0x80) {
        out += char(c);
      } else if (c < 0x800) {
        out += char(0xC0 | c >> 6);
        out += char(0x80 | (c & 0x3F));
      } else if (c < 0x10000) {
        out += char(0xE0 | c >> 12);
        out += char(0x80 | (c >> 6 & 0x3F));
        out += char(0x80 | (c & 0x3F));
      } else {
        out += char(0xF0 | c >> 18);
        out += char(0x80 | (c >> 12 & 0x3F));
        out += char(0x80 | (c >> 6 & 0x3F));
        out += char(0x80 | (c & 0x3F));
      }
    }
    return out;
  }
  return std::nullopt;
}

// A meta with another handler, or without one of the three atoms needed, is passed over rather
// than refused. Items of several matching metas are joined into one list.
std::vector<MetadataItem> readMovieMetadata(const ByteSource& source, const Movie& movie) {
  std::vector<MetadataItem> out;
  for (const Atom& meta : findAll(source, movie.moov, "meta")) {
    auto hdlr = findFirst(source, meta, "hdlr");
    if (!hdlr) {
      continue;
    }
    Bytes h = payload(source, *hdlr, kMaxMetadataBytes);
    Reader hr(h, "hdlr");
    hr.skip(8);
    if (hr.fourcc() != FourCC("mdta")) {
      continue;
    }
    auto keys = findFirst(source, meta, "keys");
    auto ilst = findFirst(source, meta, "ilst");
    if (!keys || !ilst) {
      continue;
    }
    Bytes k = payload(source, *keys, kMaxMetadataBytes);
    Bytes l = payload(source, *ilst, kMaxMetadataBytes);
    for (auto& raw : rawItems(k, l)) {
      Reader r(raw.data, "data");
      MetadataItem item;
      item.keyspace = raw.keyspace;
      item.key = raw.key;
      item.typeIndicator = r.u32() & 0x00FFFFFF;
      r.skip(4);
      auto v = r.take(r.remaining());
      item.value.assign(v.begin(), v.end());
      out.push_back(std::move(item));
    }
  }
  return out;
}

// The search ends at the first matching item even if its value is not text, in which case the
// result is empty.
std::optional<std::string> readContentIdentifier(const ByteSource& source, const Movie& movie) {
  for (const auto& item : readMovieMetadata(source, movie)) {
    if (item.keyspace == "mdta" && item.key == kContentIdentifierKey) {
      return item.stringValue();
    }
  }
  return std::nullopt;
}

Node movieMetadataAtom(const std::vector<std::pair<std::string, std::string>>& items) {
  std::vector<RawItem> raw;
  for (const auto& [key, value] : items) {
    raw.push_back({"mdta", key, textData(value)});
  }
  return metaFromRaw(raw);
}

// Takes the present items out as raw payloads, swaps one and builds the meta anew. The handler
// check comes before the tree is changed, so a refusal leaves moov as it was.
void setMovieMetadataText(Node& moov, const std::string& key, const std::string& value) {
  std::vector<RawItem> items;
  Node* meta = moov.child(FourCC("meta"));
  if (meta) {
    const Node* hdlr = meta->child(FourCC("hdlr"));
    Reader hr(hdlr ? ByteView(hdlr->fields) : ByteView(), "meta/hdlr");
    hr.skip(8);
    if (hr.fourcc() != FourCC("mdta")) {
      throw QuickTimeError("the movie already has a 'meta' atom of another kind");
    }
    const Node* keys = meta->child(FourCC("keys"));
    const Node* ilst = meta->child(FourCC("ilst"));
    if (keys && ilst) {
      // The tree may hold 'ilst' as raw bytes in fields or as parsed children. Putting fields in
      // front of the serialized children gives the stored payload in either case.
      Bytes ilstPayload;
      for (const auto& c : ilst->children) {
        serializeInto(c, ilstPayload);
      }
      ilstPayload.insert(ilstPayload.begin(), ilst->fields.begin(), ilst->fields.end());
      items = rawItems(keys->fields, ilstPayload);
    }
  }
  // Removes every item of that key, so duplicates collapse into one, and the new value goes to the
  // end of the list.
  std::erase_if(items, [&](const RawItem& i) { return i.keyspace == "mdta" && i.key == key; });
  items.push_back({"mdta", key, textData(value)});
  Node fresh = metaFromRaw(items);
  if (meta) {
    // Keep whatever else the meta held (a 'free' atom, other lists) after our three.
    for (auto& c : meta->children) {
      if (c.type != FourCC("hdlr") && c.type != FourCC("keys") && c.type != FourCC("ilst")) {
        fresh.children.push_back(std::move(c));
      }
    }
    *meta = std::move(fresh);
  } else {
    moov.children.push_back(std::move(fresh));
  }
}

// ---- timed metadata -----------------------------------------------------------------

std::vector<TimedMetadataKey> readMebxKeys(const ByteSource& source, const Atom& entry) {
  if (entry.type != FourCC("mebx")) {
    throw QuickTimeError(fmt::format("sample description '{}' is not 'mebx'", entry.type.text()));
  }
  std::vector<TimedMetadataKey> out;
  // The 8 bytes skipped are the sample entry's own fields, six reserved bytes and the data
  // reference index, as mebxDescription writes them.
  for (const Atom& child : childAtoms(source, entry, 8)) {
    if (child.type != FourCC("keys")) {
      continue;
    }
    for (const Atom& key : childAtoms(source, child, 0)) {
      TimedMetadataKey k;
      k.localId = key.type.value;
      // The first 'keyd' and the first 'dtyp' count. A key needs a name, but without 'dtyp' its
      // data type stays empty.
      bool named = false, typed = false;
      for (const Atom& part : childAtoms(source, key, 0)) {
        if (part.type == FourCC("keyd") && !named) {
          Bytes p = payload(source, part, kMaxMetadataBytes);
          Reader r(p, "keyd");
          FourCC ns = r.fourcc();
          k.identifier = ns.text() + "/" + text(r.take(r.remaining()));
          named = true;
        } else if (part.type == FourCC("dtyp") && !typed) {
          k.dataType = dataTypeName(payload(source, part, kMaxMetadataBytes));
          typed = true;
        }
      }
      if (!named) {
        throw QuickTimeError("mebx key without 'keyd'");
      }
      out.push_back(std::move(k));
    }
  }
  return out;
}

// Fills in local id and value alone; the names stay empty until readTimedMetadata looks them up in
// the description. An empty sample gives no items.
std::vector<TimedMetadataItem> parseMetadataSample(ByteView sample) {
  auto source = ByteSource::view(sample);
  std::vector<TimedMetadataItem> out;
  for (const Atom& a : parseAtoms(source, 0, source.size())) {
    TimedMetadataItem item;
    item.localId = a.type.value;
    item.value = payload(source, a);
    out.push_back(std::move(item));
  }
  return out;
}

// Descriptions are read before the samples because a local id has a meaning only within the 'mebx'
// entry its sample refers to; the same id can name different keys in two entries.
std::vector<TimedMetadataGroup> readTimedMetadata(const ByteSource& source, const Movie& movie, const Track& track) {
  std::vector<std::vector<TimedMetadataKey>> descriptions;
  for (const Atom& entry : sampleDescriptions(source, track)) {
    descriptions.push_back(readMebxKeys(source, entry));
  }
  auto samples = readSamples(source, track);
  std::vector<TimedMetadataGroup> groups;
  for (const auto& presented : presentedSamples(movie, track, samples)) {
    // Description indexes count from 1. at() throws for one outside the list; 0 wraps round to a
    // huge index and is caught too.
    const auto& keys = descriptions.at(presented.sample.descriptionIndex - 1);
    TimedMetadataGroup group;
    group.start = presented.start;
    group.duration = presented.duration;
    group.items = parseMetadataSample(readSampleData(source, presented.sample, kMaxMetadataBytes));
    for (auto& item : group.items) {
      auto key = std::find_if(keys.begin(), keys.end(), [&](const auto& k) { return k.localId == item.localId; });
      if (key == keys.end()) {
        throw QuickTimeError(fmt::format("metadata item of unknown local key {}", item.localId));
      }
      item.identifier = key->identifier;
      item.dataType = key->dataType;
    }
    groups.push_back(std::move(group));
  }
  return groups;
}

const TimedMetadataItem* findItem(const TimedMetadataGroup& group, std::string_view identifier) {
  for (const auto& item : group.items) {
    if (item.identifier == identifier) {
      return &item;
    }
  }
  return nullptr;
}

// Local ids come from the position in the list; key.localId is not looked at. The samples must
// therefore use 1 for the first key, 2 for the second and so on.
Node mebxDescription(const std::vector<TimedMetadataKey>& keys) {
  Node keysNode = Node::branch(FourCC("keys"), {});
  std::uint32_t index = 1;
  for (const auto& key : keys) {
    auto [keyspace, name] = splitIdentifier(key.identifier);
    Writer keyd;
    keyd.fourcc(FourCC::fromText(keyspace)).text(name);
    keysNode.children.push_back(Node::branch(FourCC(index++), {
                                                                  Node::leaf(FourCC("keyd"), std::move(keyd).take()),
                                                                  Node::leaf(FourCC("dtyp"), dataTypeBytes(key.dataType)),
                                                              }));
  }
  Writer entryFields;
  entryFields.zeros(6).u16(1);
  Node mebx = Node::branch(FourCC("mebx"), {std::move(keysNode)}, std::move(entryFields).take());
  Writer stsdFields;
  stsdFields.versionFlags(0, 0).u32(1);
  return Node::branch(FourCC("stsd"), {std::move(mebx)}, std::move(stsdFields).take());
}

// Writes the items in the order given, taking their local id and value but not their names. The
// still image sample, id 1 with one zero byte, becomes 9 bytes: size 9, type 1, value 0.
Bytes metadataSample(const std::vector<TimedMetadataItem>& items) {
  Bytes out;
  for (const auto& item : items) {
    auto b = box(FourCC(item.localId), item.value);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

}  // namespace tessel::quicktime
