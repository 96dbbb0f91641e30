// JSON writing: string literals, numbers, and a streaming Writer that lays
// out records with their members in the order they are written.
//
// The bytes that come out:
// - strings: " and \ as \" and \\; newline, carriage return and tab as \n,
//   \r and \t; every other byte below 0x20 as \u00XX in lower-case hex (so
//   \b and \f too); <, > and & as \u003c, \u003e and \u0026, so a string
//   cannot close a tag around it; U+2028 and U+2029 as \u2028 and \u2029;
//   each byte that is not part of valid UTF-8 as \ufffd. Everything else,
//   / and DEL included, is copied as it is;
// - doubles: the shortest digits that read back the same. Fixed form from
//   1e-6 up to below 1e21 (1, not 1.0; whole numbers from 2^53 up as their
//   shortest digits padded with zeros), exponent form outside it with no
//   leading zero in the exponent (1e-7, 1e+21). NaN and infinities cannot be
//   written;
// - layout: compact by default; with indent 2, one member or item a line,
//   "key": value, and empty containers as {} and [].
//
// The caller's part: the Writer only appends to out (which must outlive it)
// and adds separators and indentation; it does not check the structure, so
// write Key before each member value and close containers in order. Raw text
// goes out verbatim in compact mode, unchecked and unescaped: it must be
// valid JSON, and only text that is already safe to send.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::base::json {

// Appends s as a JSON string literal (with the quotes) to out.
void AppendString(std::string& out, std::string_view s);
// Appends a double in the shortest round-trip form; false (nothing written)
// for NaN and infinities, which JSON cannot hold.
bool AppendDouble(std::string& out, double d);

// Streaming writer. Separators and indentation are handled for the caller.
class Writer {
 public:
  // indent 0 writes compactly; 2 writes two-space indentation with "key": value.
  explicit Writer(std::string& out, int indent = 0);

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view k);
  Writer& String(std::string_view s);
  Writer& Int(std::int64_t v);
  Writer& Uint(std::uint64_t v);
  // NaN and infinities are recorded as a failure (see ok()) and written as null.
  Writer& Double(double v);
  Writer& Bool(bool v);
  Writer& Null();
  // Inserts a JSON text as the next value: verbatim in compact mode;
  // re-indented in indent mode. Empty text is written as null.
  Writer& Raw(std::string_view json_text);

  // False when a value could not be written (a NaN, say).
  bool ok() const { return ok_; }

 private:
  void BeforeValue();
  void Newline();
  std::string& out_;
  int indent_;
  bool ok_ = true;
  // One entry per open container: number of members/items written so far.
  // The first levels are kept inside the writer, so that writing a small
  // record allocates nothing besides its output.
  class Counts {
   public:
    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }
    int& back() { return size_ <= kInline ? inline_[size_ - 1] : deep_[size_ - kInline - 1]; }
    void push_back(int v) {
      if (size_ < kInline) {
        inline_[size_] = v;
      } else {
        deep_.push_back(v);
      }
      ++size_;
    }
    void pop_back() {
      --size_;
      if (size_ >= kInline) deep_.pop_back();
    }

   private:
    static constexpr std::size_t kInline = 8;
    int inline_[kInline] = {};
    std::vector<int> deep_;
    std::size_t size_ = 0;
  };
  Counts counts_;
  bool after_key_ = false;
};

}  // namespace quorvane::base::json
