/*
 * Builds a YamlNode tree from YAML text by pulling events from libyaml's parser one at a time.
 * Reader holds the parser and the one current event; node consumes exactly the events of one
 * value, recursing into sequences and mappings and refusing aliases, non-scalar keys and nesting
 * past kMaxDepth. Only the first document is read. Find, Text and Flag then look values up in the
 * finished tree. Every error names a 1-based line.
 */
#include "lockfile/yaml.h"

#include <yaml.h>

#include <memory>

namespace quenlatch::lockfile {
namespace {

// Deep enough for any lockfile, shallow enough that a hostile document
// cannot exhaust the stack.
constexpr int kMaxDepth = 64;

class Reader {
 public:
  // libyaml reads the string in place, so text must outlive the Reader.
  explicit Reader(std::string_view text) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  // held_ says whether event_ holds an event that libyaml must free.
  ~Reader() {
    if (held_) yaml_event_delete(&event_);
    yaml_parser_delete(&parser_);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Events come in a fixed order: stream start, then stream end for an empty text (a null node),
  // or document start followed by the root's first event.
  Result<YamlNode> Document() {
    if (Status s = next(); !s.ok()) return s.error();  // stream start
    if (Status s = next(); !s.ok()) return s.error();
    if (event_.type == YAML_STREAM_END_EVENT) return YamlNode{};
    if (Status s = next(); !s.ok()) return s.error();  // document start → first node
    YamlNode root;
    if (Status s = node(root, 0); !s.ok()) return s.error();
    return root;
  }

 private:
  // The previous event is freed before the next is parsed. held_ stays false on failure, so the
  // destructor never frees an event that was not filled.
  Status next() {
    if (held_) yaml_event_delete(&event_);
    held_ = false;
    if (!yaml_parser_parse(&parser_, &event_)) {
      // libyaml counts lines from 0.
      return Error("yaml line " + std::to_string(parser_.problem_mark.line + 1) + ": " +
                   (parser_.problem ? parser_.problem : "invalid document"));
    }
    held_ = true;
    return Status::Ok();
  }

  Error at(const std::string& what) const {
    return Error("yaml line " + std::to_string(event_.start_mark.line + 1) + ": " + what);
  }

  // Reads the node whose first event is current, leaving its last event
  // current.
  Status node(YamlNode& out, int depth) {
    // The root is at depth 0, so up to 64 levels of nesting are read.
    if (depth > kMaxDepth) return at("nested too deeply");
    switch (event_.type) {
      case YAML_SCALAR_EVENT: {
        const auto& s = event_.data.scalar;
        out.scalar.assign(reinterpret_cast<const char*>(s.value), s.length);
        // Only an unquoted empty, "~" or "null" is null; a quoted "null" stays a scalar.
        const bool plain = s.style == YAML_PLAIN_SCALAR_STYLE;
        out.kind = plain && (out.scalar.empty() || out.scalar == "~" || out.scalar == "null")
                       ? YamlNode::Kind::kNull
                       : YamlNode::Kind::kScalar;
        return Status::Ok();
      }
      case YAML_SEQUENCE_START_EVENT:
        out.kind = YamlNode::Kind::kSequence;
        for (;;) {
          if (Status s = next(); !s.ok()) return s;
          if (event_.type == YAML_SEQUENCE_END_EVENT) return Status::Ok();
          if (Status s = node(out.items.emplace_back(), depth + 1); !s.ok()) return s;
        }
      case YAML_MAPPING_START_EVENT:
        out.kind = YamlNode::Kind::kMapping;
        for (;;) {
          if (Status s = next(); !s.ok()) return s;
          if (event_.type == YAML_MAPPING_END_EVENT) return Status::Ok();
          // Sequences or mappings used as keys are refused.
          if (event_.type != YAML_SCALAR_EVENT) return at("a mapping key that is not a scalar");
          const auto& k = event_.data.scalar;
          // The member is added before its value is read, and the value is then filled in place.
          YamlMember& member = out.members.emplace_back();
          member.key.assign(reinterpret_cast<const char*>(k.value), k.length);
          if (Status s = next(); !s.ok()) return s;
          if (Status s = node(member.value, depth + 1); !s.ok()) return s;
        }
      case YAML_ALIAS_EVENT:
        return at("aliases are not accepted");
      default:
        return at("unexpected event");
    }
  }

  yaml_parser_t parser_{};
  yaml_event_t event_{};
  bool held_ = false;
};

}  // namespace

// Searching from the end makes the last of repeated keys win.
const YamlNode* YamlNode::Find(std::string_view key) const {
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

std::string_view YamlNode::Text(std::string_view key) const {
  const YamlNode* n = Find(key);
  // A null, sequence or mapping value gives "" just as a missing key does.
  return n && n->kind == Kind::kScalar ? std::string_view(n->scalar) : std::string_view();
}

// Only the exact text "true" counts, quoted or not; "True" or "yes" do not.
bool YamlNode::Flag(std::string_view key) const { return Text(key) == "true"; }

Result<YamlNode> ParseYaml(std::string_view text) {
  Reader reader(text);
  return reader.Document();
}

}  // namespace quenlatch::lockfile
