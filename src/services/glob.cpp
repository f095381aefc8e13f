#include "services/glob.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace quorbel::services {

namespace detail {

// Values past the Unicode range stand for bytes that start no valid UTF-8 sequence: each such
// byte is one character, unequal to every real character.
constexpr char32_t kInvalidByteBase = 0x110000;

struct Character {
  char32_t value = 0;
  std::size_t length = 0;
};

struct CharacterList {
  std::vector<std::pair<char32_t, char32_t>> ranges;  // inclusive
  bool negated = false;

  bool Contains(char32_t character) const {
    for (const auto& [low, high] : ranges) {
      if (character >= low && character <= high) return !negated;
    }
    return negated;
  }
};

enum class NodeKind : std::uint8_t {
  Literal,
  OneCharacter,  // ?
  List,          // [...]
  SegmentRun,    // *
  AnyRun,        // **
  Alternatives,  // {...}
};

struct Node {
  NodeKind kind = NodeKind::Literal;
  Character character;     // Literal
  std::string_view bytes;  // Literal: its bytes in the pattern
  std::uint32_t list = 0;  // List: index into GlobProgram::lists
  std::vector<std::vector<Node>> alternatives;
};

using Sequence = std::vector<Node>;

// Thompson automaton. Consuming instructions go on to the next instruction, except the two
// loops, which stay where they are and also lead on to the next one without consuming.
enum class Op : std::uint8_t {
  Literal,       // argument: the character
  NotSeparator,  // any character but a separator
  List,          // argument: index into lists
  SegmentLoop,   // any run without a separator
  AnyLoop,       // any run
  Split,         // to argument and to second
  Jump,          // to argument
  Accept,
};

struct Instruction {
  Op op;
  std::uint32_t argument = 0;
  std::uint32_t second = 0;
};

enum class Shape : std::uint8_t {
  Exact,       // the whole pattern is `prefix`
  AnyRun,      // prefix, **, suffix
  SegmentRun,  // prefix, *, suffix
  Automaton,   // prefix, whatever `instructions` accept, suffix
};

struct GlobProgram {
  Shape shape = Shape::Exact;
  std::string prefix;
  std::string suffix;
  // Automaton only: the longest literal run outside alternatives, which every match holds, so
  // most texts are turned down by one search before the automaton runs.
  std::string required;
  std::vector<char32_t> separators;
  std::vector<CharacterList> lists;
  std::vector<Instruction> instructions;

  bool IsSeparator(char32_t character) const {
    for (char32_t separator : separators) {
      if (separator == character) return true;
    }
    return false;
  }

  bool Accepts(const Instruction& instruction, char32_t character) const;
  bool Match(std::string_view text) const;
  bool ContainsSeparator(std::string_view text) const;
  bool RunAutomaton(std::string_view text) const;
};

}  // namespace detail

namespace {

using detail::Character;
using detail::CharacterList;
using detail::GlobProgram;
using detail::Instruction;
using detail::kInvalidByteBase;
using detail::Node;
using detail::NodeKind;
using detail::Op;
using detail::Sequence;
using detail::Shape;

Character decodeCharacter(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return {lead, 1};
  const Character invalid{kInvalidByteBase + lead, 1};
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
    minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    minimum = 0x10000;
  } else {
    return invalid;
  }
  if (text.size() - at < length) return invalid;
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80) return invalid;
    value = (value << 6) | (next & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return invalid;
  return {value, length};
}

bool isValidLiteral(const Node& node) {
  return node.kind == NodeKind::Literal && node.character.value < kInvalidByteBase;
}

class Parser {
 public:
  Parser(std::string_view text, std::vector<CharacterList>& characterLists)
      : pattern(text), lists(characterLists) {}

  // The top level reads to the end: only nested sequences stop at "," and "}".
  Result<Sequence> Parse() { return parseSequence(0); }

 private:
  Error syntaxError(std::string_view what, std::size_t offset) const {
    return Error(fmt::format("bad glob \"{}\": {} at offset {}", pattern, what, offset));
  }

  bool atEnd() const { return at >= pattern.size(); }

  // One character, with a backslash taking the next one literally.
  Result<Node> readLiteral() {
    if (pattern[at] == '\\') {
      if (at + 1 >= pattern.size()) return Fail(syntaxError("trailing \"\\\"", at));
      ++at;
    }
    Node node;
    node.character = decodeCharacter(pattern, at);
    node.bytes = pattern.substr(at, node.character.length);
    at += node.character.length;
    return node;
  }

  static void appendRun(Sequence& sequence, NodeKind kind) {
    // Adjacent stars collapse: a run next to a run is one run, across separators if either is.
    if (!sequence.empty() && (sequence.back().kind == NodeKind::SegmentRun ||
                              sequence.back().kind == NodeKind::AnyRun)) {
      if (kind == NodeKind::AnyRun) sequence.back().kind = NodeKind::AnyRun;
      return;
    }
    Node node;
    node.kind = kind;
    sequence.push_back(std::move(node));
  }

  Result<Sequence> parseSequence(int depth) {
    Sequence sequence;
    while (!atEnd()) {
      const char next = pattern[at];
      if (depth > 0 && (next == ',' || next == '}')) break;
      if (next == '*') {
        const bool doubleStar = at + 1 < pattern.size() && pattern[at + 1] == '*';
        at += doubleStar ? 2 : 1;
        appendRun(sequence, doubleStar ? NodeKind::AnyRun : NodeKind::SegmentRun);
        continue;
      }
      Result<Node> node = Node{};
      if (next == '?') {
        ++at;
        node->kind = NodeKind::OneCharacter;
      } else if (next == '[') {
        node = parseList();
      } else if (next == '{') {
        node = parseAlternatives(depth);
      } else {
        node = readLiteral();
      }
      if (!node) return Fail(node.error());
      sequence.push_back(std::move(*node));
    }
    return sequence;
  }

  Result<Node> parseList() {
    const std::size_t open = at++;
    CharacterList list;
    if (!atEnd() && pattern[at] == '!') {
      list.negated = true;
      ++at;
    }
    while (true) {
      if (atEnd()) return Fail(syntaxError("unclosed \"[\"", open));
      if (pattern[at] == ']') break;
      const std::size_t start = at;
      auto low = readLiteral();
      if (!low) return Fail(low.error());
      char32_t high = low->character.value;
      if (at + 1 < pattern.size() && pattern[at] == '-' && pattern[at + 1] != ']') {
        ++at;
        auto last = readLiteral();
        if (!last) return Fail(last.error());
        high = last->character.value;
        if (high < low->character.value) return Fail(syntaxError("reversed range", start));
      }
      list.ranges.emplace_back(low->character.value, high);
    }
    if (list.ranges.empty()) return Fail(syntaxError("empty list", open));
    ++at;
    Node node;
    node.kind = NodeKind::List;
    node.list = static_cast<std::uint32_t>(lists.size());
    lists.push_back(std::move(list));
    return node;
  }

  Result<Node> parseAlternatives(int depth) {
    const std::size_t open = at++;
    if (depth + 1 > kMaxGlobNesting) {
      return Fail(syntaxError("alternatives nested too deeply", open));
    }
    Node node;
    node.kind = NodeKind::Alternatives;
    while (true) {
      auto alternative = parseSequence(depth + 1);
      if (!alternative) return Fail(alternative.error());
      node.alternatives.push_back(std::move(*alternative));
      if (atEnd()) return Fail(syntaxError("unclosed \"{\"", open));
      if (pattern[at++] == '}') return node;
    }
  }

  std::string_view pattern;
  std::size_t at = 0;
  std::vector<CharacterList>& lists;
};

class Emitter {
 public:
  explicit Emitter(std::vector<Instruction>& output) : instructions(output) {}

  void EmitSequence(Sequence::const_iterator begin, Sequence::const_iterator end) {
    for (auto node = begin; node != end; ++node) emitNode(*node);
  }

  void EmitAccept() { emit({Op::Accept}); }

 private:
  std::uint32_t here() const { return static_cast<std::uint32_t>(instructions.size()); }

  std::uint32_t emit(Instruction instruction) {
    instructions.push_back(instruction);
    return here() - 1;
  }

  void emitNode(const Node& node) {
    switch (node.kind) {
      case NodeKind::Literal:
        emit({Op::Literal, node.character.value});
        return;
      case NodeKind::OneCharacter:
        emit({Op::NotSeparator});
        return;
      case NodeKind::List:
        emit({Op::List, node.list});
        return;
      case NodeKind::SegmentRun:
        emit({Op::SegmentLoop});
        return;
      case NodeKind::AnyRun:
        emit({Op::AnyLoop});
        return;
      case NodeKind::Alternatives:
        emitAlternatives(node.alternatives);
        return;
    }
  }

  void emitAlternatives(const std::vector<Sequence>& alternatives) {
    std::vector<std::uint32_t> jumps;
    for (std::size_t i = 0; i < alternatives.size(); ++i) {
      const bool last = i + 1 == alternatives.size();
      const std::uint32_t split = last ? 0 : emit({Op::Split, here() + 1});
      EmitSequence(alternatives[i].begin(), alternatives[i].end());
      if (!last) {
        jumps.push_back(emit({Op::Jump}));
        instructions[split].second = here();
      }
    }
    for (std::uint32_t jump : jumps) instructions[jump].argument = here();
  }

  std::vector<Instruction>& instructions;
};

// Scratch space of the automaton, kept per thread so that matching allocates nothing once warm.
struct AutomatonScratch {
  std::vector<std::uint64_t> marks;  // generation in which an instruction last joined a list
  std::uint64_t generation = 0;
  std::vector<std::uint32_t> current;
  std::vector<std::uint32_t> next;
  std::vector<std::uint32_t> pending;

  void Prepare(std::size_t size) {
    if (marks.size() < size) marks.resize(size, 0);
    current.clear();
    next.clear();
  }

  // Adds `start` and everything reachable from it without consuming a character.
  void Add(const std::vector<Instruction>& instructions, std::vector<std::uint32_t>& list,
           std::uint32_t start) {
    auto visit = [&](std::uint32_t index) {
      if (marks[index] == generation) return;
      marks[index] = generation;
      pending.push_back(index);
    };
    visit(start);
    while (!pending.empty()) {
      const std::uint32_t index = pending.back();
      pending.pop_back();
      const Instruction& instruction = instructions[index];
      switch (instruction.op) {
        case Op::Split:
          visit(instruction.argument);
          visit(instruction.second);
          break;
        case Op::Jump:
          visit(instruction.argument);
          break;
        case Op::SegmentLoop:
        case Op::AnyLoop:
          list.push_back(index);
          visit(index + 1);
          break;
        default:
          list.push_back(index);
          break;
      }
    }
  }
};

}  // namespace

bool GlobProgram::Accepts(const Instruction& instruction, char32_t character) const {
  switch (instruction.op) {
    case Op::Literal:
      return character == instruction.argument;
    case Op::NotSeparator:
    case Op::SegmentLoop:
      return !IsSeparator(character);
    case Op::List:
      return lists[instruction.argument].Contains(character);
    case Op::AnyLoop:
      return true;
    default:
      return false;
  }
}

bool GlobProgram::ContainsSeparator(std::string_view text) const {
  for (std::size_t at = 0; at < text.size();) {
    const Character character = decodeCharacter(text, at);
    if (IsSeparator(character.value)) return true;
    at += character.length;
  }
  return false;
}

bool GlobProgram::RunAutomaton(std::string_view text) const {
  thread_local AutomatonScratch scratch;
  scratch.Prepare(instructions.size());
  ++scratch.generation;
  scratch.Add(instructions, scratch.current, 0);
  for (std::size_t at = 0; at < text.size();) {
    if (scratch.current.empty()) return false;
    const Character character = decodeCharacter(text, at);
    at += character.length;
    ++scratch.generation;
    scratch.next.clear();
    for (std::uint32_t index : scratch.current) {
      const Instruction& instruction = instructions[index];
      if (!Accepts(instruction, character.value)) continue;
      const bool loops = instruction.op == Op::SegmentLoop || instruction.op == Op::AnyLoop;
      scratch.Add(instructions, scratch.next, loops ? index : index + 1);
    }
    scratch.current.swap(scratch.next);
  }
  for (std::uint32_t index : scratch.current) {
    if (instructions[index].op == Op::Accept) return true;
  }
  return false;
}

bool GlobProgram::Match(std::string_view text) const {
  if (shape == Shape::Exact) return text == prefix;
  if (text.size() < prefix.size() + suffix.size() || !text.starts_with(prefix) ||
      !text.ends_with(suffix)) {
    return false;
  }
  const std::string_view middle =
      text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
  switch (shape) {
    case Shape::AnyRun:
      return true;
    case Shape::SegmentRun:
      return !ContainsSeparator(middle);
    default:
      return middle.find(required) != std::string_view::npos && RunAutomaton(middle);
  }
}

Result<Glob> Glob::Compile(std::string_view pattern, std::string_view separators) {
  auto program = std::make_shared<GlobProgram>();
  for (std::size_t at = 0; at < separators.size();) {
    const Character separator = decodeCharacter(separators, at);
    program->separators.push_back(separator.value);
    at += separator.length;
  }
  auto sequence = Parser(pattern, program->lists).Parse();
  if (!sequence) return Fail(sequence.error());

  // Literal text at either end is compared as bytes. Only whole, valid UTF-8 characters go
  // there, so the rest of the text still starts and ends on a character boundary.
  auto begin = sequence->begin();
  auto end = sequence->end();
  bool allLiteral = true;
  for (const Node& node : *sequence) allLiteral = allLiteral && node.kind == NodeKind::Literal;
  if (allLiteral) {
    for (const Node& node : *sequence) program->prefix += node.bytes;
    return Glob(std::move(program));
  }
  for (; begin != end && isValidLiteral(*begin); ++begin) program->prefix += begin->bytes;
  while (end != begin && isValidLiteral(*(end - 1))) --end;
  for (auto node = end; node != sequence->end(); ++node) program->suffix += node->bytes;

  if (end - begin == 1 && begin->kind == NodeKind::AnyRun) {
    program->shape = Shape::AnyRun;
  } else if (end - begin == 1 && begin->kind == NodeKind::SegmentRun) {
    program->shape = Shape::SegmentRun;
  } else {
    program->shape = Shape::Automaton;
    std::string run;
    for (auto node = begin; node != end; ++node) {
      if (node->kind == NodeKind::Literal) {
        run += node->bytes;
        if (run.size() > program->required.size()) program->required = run;
      } else {
        run.clear();
      }
    }
    Emitter emitter(program->instructions);
    emitter.EmitSequence(begin, end);
    emitter.EmitAccept();
  }
  return Glob(std::move(program));
}

bool Glob::Match(std::string_view text) const { return program->Match(text); }

}  // namespace quorbel::services
