// Building QuickTime atoms in memory.
//
// Writer appends big-endian fields to a byte buffer; box() wraps a payload in an atom with a
// compact 8-byte header (a 16-byte header only when the atom exceeds 32 bits). Node is an
// editable atom tree: a container holds the bytes of its own fields and its children, a leaf
// only bytes. loadNode() reads a tree from a source through the known containers of atom.h,
// so a movie's moov can be edited and written back with serialize().
//
// Pure values; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/quicktime/atom.h"

namespace tessel::quicktime {

class Writer {
 public:
  Writer& u8(std::uint8_t v);
  Writer& u16(std::uint16_t v);
  Writer& u24(std::uint32_t v);
  Writer& u32(std::uint32_t v);
  Writer& u64(std::uint64_t v);
  Writer& i16(std::int16_t v) { return u16(std::uint16_t(v)); }
  Writer& i32(std::int32_t v) { return u32(std::uint32_t(v)); }
  Writer& i64(std::int64_t v) { return u64(std::uint64_t(v)); }
  Writer& fourcc(FourCC v) { return u32(v.value); }
  Writer& bytes(ByteView v);
  Writer& text(std::string_view v);  // raw bytes, no terminator
  Writer& zeros(std::size_t n);
  // version (8 bits) and flags (24 bits) of a full atom
  Writer& versionFlags(std::uint8_t version, std::uint32_t flags) { return u8(version).u24(flags); }
  // The 3x3 display matrix in 16.16 / 2.30 fixed point, identity.
  Writer& identityMatrix();

  const Bytes& data() const& { return data_; }
  Bytes take() && { return std::move(data_); }
  std::size_t size() const { return data_.size(); }

 private:
  Bytes data_;
};

// One atom: header then payload.
Bytes box(FourCC type, ByteView payload);
// One atom whose payload is several pieces in order.
Bytes box(FourCC type, std::initializer_list<ByteView> parts);

// An editable atom.
struct Node {
  FourCC type;
  Bytes fields;               // payload bytes before the children (the whole payload of a leaf)
  std::vector<Node> children;
  bool container = false;     // written as fields + children even when it has no children

  static Node leaf(FourCC type, Bytes payload) { return Node{type, std::move(payload), {}, false}; }
  static Node branch(FourCC type, std::vector<Node> children, Bytes fields = {}) {
    return Node{type, std::move(fields), std::move(children), true};
  }

  // The first direct child of a type, or null.
  Node* child(FourCC type);
  const Node* child(FourCC type) const;
  // The first node reached by a path of types ("mdia/minf/stbl"), or null.
  Node* find(std::string_view path);
  const Node* find(std::string_view path) const;
  // Removes every direct child of the type; returns how many went.
  std::size_t removeChildren(FourCC type);

  std::uint64_t serializedSize() const;
};

// The atom's bytes (header, fields, children).
Bytes serialize(const Node& node);
void serializeInto(const Node& node, Bytes& out);

// Reads an atom and everything under it into a tree; known containers become branches,
// everything else leaves. Payloads larger than `limit` in total fail.
Node loadNode(const ByteSource& source, const Atom& atom, std::uint64_t limit = 256u << 20);

}  // namespace tessel::quicktime
