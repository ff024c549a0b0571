/*
 * Encodes a property list value as a binary plist. The tree is first flattened into a numbered
 * object list, since dictionaries refer to their keys and values by number and the width of those
 * numbers depends on how many objects there are. The objects are then written in that order while
 * their offsets are recorded. The offset table and a trailer describing the widths and counts
 * follow, because both depend on the finished object data.
 */
#include "platform/quicktime/binary-plist.h"

#include <vector>

#include "platform/quicktime/atom-writer.h"

namespace tessel::quicktime {
namespace {

// One of value and key is set. Both point into the caller's tree, which must stay unchanged until
// writing ends.
struct Object {
  const PlistValue* value = nullptr;
  const std::string* key = nullptr;  // a dictionary key, written as text
  std::vector<std::size_t> refs;     // a dictionary's key references, then its value references
};

// An object takes its number before its children, so the root is 0. For {a: 1, b: 2} the keys
// become 1 and 2, the values 3 and 4, and the root's refs are 1, 2, 3, 4.
std::size_t flatten(std::vector<Object>& objects, const PlistValue* value, const std::string* key) {
  std::size_t index = objects.size();
  objects.push_back(Object{value, key, {}});
  if (value) {
    if (auto* dict = std::get_if<PlistValue::Dictionary>(&value->value)) {
      std::vector<std::size_t> refs;
      for (const auto& [k, v] : *dict) refs.push_back(flatten(objects, nullptr, &k));
      for (const auto& [k, v] : *dict) refs.push_back(flatten(objects, &v, nullptr));
      // The object is reached by index because the recursive calls may have reallocated the
      // vector.
      objects[index].refs = std::move(refs);
    }
  }
  return index;
}

void writeInteger(Writer& w, std::int64_t v) {
  if (v >= 0 && v <= 0xFF) {
    w.u8(0x10).u8(std::uint8_t(v));
  } else if (v >= 0 && v <= 0xFFFF) {
    w.u8(0x11).u16(std::uint16_t(v));
  } else if (v >= 0 && v <= 0xFFFFFFFFll) {
    w.u8(0x12).u32(std::uint32_t(v));
  } else {
    // Negative numbers take the full eight bytes, as the shorter forms are read as unsigned.
    w.u8(0x13).i64(v);
  }
}

// The low four bits hold counts up to 14; 15 announces that an integer object with the count
// follows. An ASCII text of 20 characters starts with 5F 10 14.
void writeMarker(Writer& w, std::uint8_t kind, std::size_t count) {
  if (count < 15) {
    w.u8(std::uint8_t(kind | count));
  } else {
    w.u8(std::uint8_t(kind | 0x0F));
    writeInteger(w, std::int64_t(count));
  }
}

// UTF-16 code units of valid UTF-8, else QuickTimeError.
std::vector<std::uint16_t> utf16(const std::string& text) {
  std::vector<std::uint16_t> out;
  std::size_t i = 0;
  auto fail = [] { throw QuickTimeError("property list text is not valid UTF-8"); };
  while (i < text.size()) {
    auto b = std::uint8_t(text[i]);
    std::uint32_t cp = 0;
    int extra = 0;
    if (b < 0x80) { cp = b; extra = 0; }
    else if ((b & 0xE0) == 0xC0) { cp = b & 0x1F; extra = 1; }
    else if ((b & 0xF0) == 0xE0) { cp = b & 0x0F; extra = 2; }
    else if ((b & 0xF8) == 0xF0) { cp = b & 0x07; extra = 3; }
    else { fail(); }
    // The last continuation byte must lie inside the text, or the loop below would read past its
    // end.
    if (i + std::size_t(extra) >= text.size() && extra > 0) fail();
    for (int k = 1; k <= extra; ++k) {
      auto c = std::uint8_t(text[i + std::size_t(k)]);
      if ((c & 0xC0) != 0x80) fail();
      cp = cp << 6 | (c & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // The minimum for each length rejects overlong forms, such as C0 80 for zero. Surrogate values
    // are not characters of their own and are refused too.
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) fail();
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600 after the subtraction; its upper bits give D83D and its low ten bits
      // DE00.
      cp -= 0x10000;
      out.push_back(std::uint16_t(0xD800 | cp >> 10));
      out.push_back(std::uint16_t(0xDC00 | (cp & 0x3FF)));
    } else {
      out.push_back(std::uint16_t(cp));
    }
    i += std::size_t(extra) + 1;
  }
  return out;
}

void writeText(Writer& w, const std::string& text) {
  bool ascii = true;
  for (char c : text) ascii = ascii && std::uint8_t(c) < 0x80;
  if (ascii) {
    writeMarker(w, 0x50, text.size());
    w.text(text);
    return;
  }
  auto units = utf16(text);
  // The count is in 16-bit units, not bytes: "é" is written as 61 00 E9.
  writeMarker(w, 0x60, units.size());
  for (auto u : units) w.u16(u);
}

void writeSized(Writer& w, std::uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) w.u8(std::uint8_t(v >> (8 * i)));
}

int widthFor(std::uint64_t largest) {
  if (largest <= 0xFF) return 1;
  if (largest <= 0xFFFF) return 2;
  if (largest <= 0xFFFFFFFFull) return 4;
  return 8;
}

}  // namespace

Bytes binaryPlist(const PlistValue& root) {
  std::vector<Object> objects;
  flatten(objects, &root, nullptr);
  // The highest object number decides the width, so 256 objects still fit one-byte references.
  int refWidth = widthFor(objects.size() - 1);

  Writer w;
  w.text("bplist00");
  std::vector<std::uint64_t> offsets;
  for (const auto& object : objects) {
    offsets.push_back(w.size());
    if (object.key) {
      writeText(w, *object.key);
    } else if (auto* i = std::get_if<std::int64_t>(&object.value->value)) {
      writeInteger(w, *i);
    } else if (auto* s = std::get_if<std::string>(&object.value->value)) {
      writeText(w, *s);
    } else {
      // The count is of key and value pairs, hence half the references.
      writeMarker(w, 0xD0, object.refs.size() / 2);
      for (auto ref : object.refs) writeSized(w, ref, refWidth);
    }
  }
  std::uint64_t tableOffset = w.size();
  // The table starts after every object, so a width that holds its offset holds each object offset
  // too.
  int offsetWidth = widthFor(tableOffset);
  for (auto offset : offsets) writeSized(w, offset, offsetWidth);
  // The trailer has a fixed 32 bytes: six zeros, the two widths, then the object count, the root's
  // number 0 and the table offset.
  w.zeros(6).u8(std::uint8_t(offsetWidth)).u8(std::uint8_t(refWidth));
  w.u64(objects.size()).u64(0).u64(tableOffset);
  return std::move(w).take();
}

}  // namespace tessel::quicktime
