/*
 * Builds atoms as byte buffers and converts between stored atoms and editable trees. The integer
 * writers break values down to single bytes, most significant first. Both box() and
 * serializeInto() get their header from one helper, which needs the full payload size before any
 * payload byte is written. For a tree that size comes from a recursive sum over fields and
 * children, so edits to a Node need no size bookkeeping. Loading runs the other way, splitting
 * each known container into its own bytes and its child nodes under one shared byte budget.
 */
#include "platform/quicktime/atom-writer.h"

#include <fmt/format.h>

namespace tessel::quicktime {

Writer& Writer::u8(std::uint8_t v) {
  data_.push_back(v);
  return *this;
}

Writer& Writer::u16(std::uint16_t v) { return u8(std::uint8_t(v >> 8)).u8(std::uint8_t(v)); }

// The top byte of v is dropped: 0x01020304 is written as 02 03 04.
Writer& Writer::u24(std::uint32_t v) { return u8(std::uint8_t(v >> 16)).u16(std::uint16_t(v)); }

Writer& Writer::u32(std::uint32_t v) { return u16(std::uint16_t(v >> 16)).u16(std::uint16_t(v)); }

Writer& Writer::u64(std::uint64_t v) { return u32(std::uint32_t(v >> 32)).u32(std::uint32_t(v)); }

Writer& Writer::bytes(ByteView v) {
  data_.insert(data_.end(), v.begin(), v.end());
  return *this;
}

Writer& Writer::text(std::string_view v) {
  data_.insert(data_.end(), v.begin(), v.end());
  return *this;
}

Writer& Writer::zeros(std::size_t n) {
  data_.insert(data_.end(), n, 0);
  return *this;
}

Writer& Writer::identityMatrix() {
  return u32(0x00010000).u32(0).u32(0).u32(0).u32(0x00010000).u32(0).u32(0).u32(0).u32(0x40000000);
}

namespace {

// The stored size counts the header too, so the largest payload with a compact header is
// 0xfffffff7 bytes. One byte more and the 32-bit size becomes the marker 1, with the real total,
// now including 16 header bytes, after the type.
void writeHeader(Bytes& out, FourCC type, std::uint64_t payloadSize) {
  Writer w;
  if (payloadSize + 8 <= 0xffffffffu) {
    w.u32(std::uint32_t(payloadSize + 8)).fourcc(type);
  } else {
    w.u32(1).fourcc(type).u64(payloadSize + 16);
  }
  out.insert(out.end(), w.data().begin(), w.data().end());
}

// The threshold must match writeHeader(); otherwise a parent's declared size would disagree with
// the bytes its children produce.
std::uint64_t headerSizeFor(std::uint64_t payloadSize) { return payloadSize + 8 <= 0xffffffffu ? 8 : 16; }

}  // namespace

// The braces select the initializer_list overload; a plain payload argument would call this
// function again without end.
Bytes box(FourCC type, ByteView payload) { return box(type, {payload}); }

Bytes box(FourCC type, std::initializer_list<ByteView> parts) {
  std::uint64_t total = 0;
  for (auto p : parts) {
    total += p.size();
  }
  Bytes out;
  out.reserve(total + 16);
  writeHeader(out, type, total);
  for (auto p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// The pointer refers into the children vector, so adding or removing children can invalidate it.
Node* Node::child(FourCC t) {
  for (auto& c : children) {
    if (c.type == t) {
      return &c;
    }
  }
  return nullptr;
}

const Node* Node::child(FourCC t) const { return const_cast<Node*>(this)->child(t); }

// An empty path returns this node itself. Each step takes the first child of its type and does not
// go back to try a later sibling when the rest of the path is missing.
Node* Node::find(std::string_view path) {
  Node* node = this;
  while (!path.empty() && node) {
    auto slash = path.find('/');
    node = node->child(FourCC::fromText(path.substr(0, slash)));
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  }
  return node;
}

const Node* Node::find(std::string_view path) const { return const_cast<Node*>(this)->find(path); }

std::size_t Node::removeChildren(FourCC t) {
  return std::erase_if(children, [t](const Node& c) { return c.type == t; });
}

namespace {

std::uint64_t payloadSizeOf(const Node& node) {
  std::uint64_t size = node.fields.size();
  for (const auto& c : node.children) {
    size += c.serializedSize();
  }
  return size;
}

}  // namespace

std::uint64_t Node::serializedSize() const {
  std::uint64_t p = payloadSizeOf(*this);
  return p + headerSizeFor(p);
}

// Each level measures its whole subtree again for its header, because sizes are not cached in the
// nodes.
void serializeInto(const Node& node, Bytes& out) {
  writeHeader(out, node.type, payloadSizeOf(node));
  out.insert(out.end(), node.fields.begin(), node.fields.end());
  for (const auto& c : node.children) {
    serializeInto(c, out);
  }
}

Bytes serialize(const Node& node) {
  Bytes out;
  out.reserve(node.serializedSize());
  serializeInto(node, out);
  return out;
}

namespace {

Node load(const ByteSource& source, const Atom& atom, std::uint64_t& budget, int depth) {
  if (depth > kMaxDepth) {
    throw QuickTimeError("atoms nested too deeply");
  }
  if (atom.userType) {
    // The user type is part of the header; keep it in front of the payload so that
    // serialize() gives back the same bytes.
    Node n = Node::leaf(atom.type, Bytes(atom.userType->begin(), atom.userType->end()));
    if (atom.payloadSize() > budget) {
      throw QuickTimeError("atom tree too large");
    }
    // The budget is shared by reference across the whole tree, so it limits the sum of all bytes
    // kept, not each atom.
    budget -= atom.payloadSize();
    // The size was already checked against the budget, so payload() gets the largest possible
    // limit in place of its default.
    auto rest = payload(source, atom, ~std::uint64_t(0));
    n.fields.insert(n.fields.end(), rest.begin(), rest.end());
    return n;
  }
  auto skip = childrenOffset(source, atom);
  // A container is charged only for its own fields, since its children charge themselves. The
  // minimum keeps the read inside a payload shorter than its fields; childAtoms() then rejects
  // that atom.
  std::uint64_t own = skip ? std::min<std::uint64_t>(*skip, atom.payloadSize()) : atom.payloadSize();
  if (own > budget) {
    throw QuickTimeError("atom tree too large");
  }
  budget -= own;
  Node node;
  node.type = atom.type;
  node.fields = source.read(atom.payloadOffset(), own);
  if (skip) {
    node.container = true;
    for (const Atom& c : childAtoms(source, atom, *skip)) {
      node.children.push_back(load(source, c, budget, depth + 1));
    }
  }
  return node;
}

}  // namespace

Node loadNode(const ByteSource& source, const Atom& atom, std::uint64_t limit) {
  std::uint64_t budget = limit;
  return load(source, atom, budget, 0);
}

}  // namespace tessel::quicktime
