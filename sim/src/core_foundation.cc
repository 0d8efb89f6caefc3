// Core Foundation: retain/release on any simulated object, strings (the NSString class),
// numbers, booleans, immutable arrays and immutable dictionaries.
#include "core_foundation.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "foundation.h"
#include "object.h"

namespace macos_sim {
namespace {

// Implements Core Foundation values as runtime objects: a Create function checks its input, makes
// an object of a lazily registered class and fills its payload struct, and the getters read that
// payload back. A CF reference is simply a pointer to such an object, hence the casts through
// const void*. Containers copy the caller's callback table and use it to retain, compare and
// release what they hold; the kCFType tables lead back to CFRetain and CFRelease, so nested
// objects are released along with their container. Nothing here changes a container once its
// Create function has returned.
struct NumberData {
  // Selects which of the two fields below holds the value; the other stays 0.
  bool is_float = false;
  int64_t integer = 0;
  double real = 0;
};

struct BooleanData {
  bool value = false;
};

struct ArrayData {
  std::vector<const void*> values;
  CFArrayCallBacks callbacks = {};

  ArrayData() = default;
  // A copy would hold the same pointers without retaining them, and both destructors would then
  // release them.
  ArrayData(const ArrayData&) = delete;
  ArrayData& operator=(const ArrayData&) = delete;
  ~ArrayData() {
    // Without a release callback the array does not own its elements, so they are left alone.
    if (callbacks.release == nullptr) return;
    for (const void* value : values) callbacks.release(nullptr, value);
  }
};

struct DictionaryData {
  // Kept in insertion order and searched linearly through the equal callback; the hash callback is
  // stored but not needed for lookup.
  std::vector<std::pair<const void*, const void*>> entries;
  CFDictionaryKeyCallBacks keys = {};
  CFDictionaryValueCallBacks values = {};

  DictionaryData() = default;
  DictionaryData(const DictionaryData&) = delete;
  DictionaryData& operator=(const DictionaryData&) = delete;
  ~DictionaryData() {
    for (auto [key, value] : entries) {
      if (keys.release != nullptr) keys.release(nullptr, key);
      if (values.release != nullptr) values.release(nullptr, value);
    }
  }
};

Class number_class() {
  static Class cls = sim_class<NumberData>("CFNumber");
  return cls;
}

Class boolean_class() {
  // Registered on first call, because the boolean constants below already need the class while
  // globals are being initialized.
  static Class cls = sim_class<BooleanData>("CFBoolean");
  return cls;
}

Class array_class() {
  static Class cls = sim_class<ArrayData>("CFArray");
  return cls;
}

Class dictionary_class() {
  static Class cls = sim_class<DictionaryData>("CFDictionary");
  return cls;
}

bool is_number(const void* object) {
  return object_getClass(static_cast<id>(const_cast<void*>(object))) == number_class();
}

// Whether a UTF-8 text is well formed (no overlong forms, surrogates or values past U+10FFFF).
bool valid_utf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    // The high bits of the lead byte give the sequence length. A stray continuation byte
    // (10xxxxxx) or a byte from 0xF8 up gets 0 and is refused.
    size_t length = byte < 0x80           ? 1
                    : (byte >> 5) == 0x6  ? 2
                    : (byte >> 4) == 0xE  ? 3
                    : (byte >> 3) == 0x1E ? 4
                                          : 0;
    if (length == 0 || i + length > text.size()) return false;
    // The mask strips the length bits: 0x1F for two bytes, 0x0F for three, 0x07 for four. For C3
    // A9, 0xC3 gives 3, and the loop makes (3 << 6) | 0x29 = 0xE9.
    uint32_t code = length == 1 ? byte : byte & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next >> 6) != 0x2) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Indexed by sequence length. C0 80 decodes to 0, below the 0x80 that two bytes must reach, so
    // it is refused as overlong.
    static constexpr uint32_t SMALLEST[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < SMALLEST[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

// Goes through CFRetain, so a null element in a container using these callbacks aborts the
// process.
const void* retain_callback(CFAllocatorRef, const void* value) {
  return CFRetain(value);
}
void release_callback(CFAllocatorRef, const void* value) {
  CFRelease(value);
}

// Strings compare by text and numbers by value, so integer 1 equals real 1.0. Other objects,
// nested arrays and dictionaries included, are equal only when they are the same object.
Boolean equal_callback(const void* a, const void* b) {
  if (a == b) return true;
  if (a == nullptr || b == nullptr) return false;
  if (is_string(a) && is_string(b)) return string_text(a) == string_text(b);
  if (is_number(a) && is_number(b)) {
    const auto& x = payload<NumberData>(a);
    const auto& y = payload<NumberData>(b);
    // Two integers are compared as integers because doubles would merge large neighbours such as
    // 2^53 and 2^53 + 1.
    if (!x.is_float && !y.is_float) return x.integer == y.integer;
    double dx = x.is_float ? x.real : static_cast<double>(x.integer);
    double dy = y.is_float ? y.real : static_cast<double>(y.integer);
    return dx == dy;
  }
  return false;
}

CFHashCode hash_callback(const void* value) {
  if (value != nullptr && is_string(value)) return std::hash<std::string>{}(string_text(value));
  return reinterpret_cast<CFHashCode>(value);
}

double number_as_double(const NumberData& number) {
  return number.is_float ? number.real : static_cast<double>(number.integer);
}

// Stores the value as T (truncated toward zero, saturated at T's bounds, NaN as 0); answers
// whether that was exact.
template <class T>
bool store_integer(const NumberData& number, void* out) {
  constexpr T LOW = std::numeric_limits<T>::min();
  constexpr T HIGH = std::numeric_limits<T>::max();
  T value;
  bool exact;
  if (number.is_float) {
    double real = number.real;
    if (std::isnan(real)) {
      value = 0;
    } else if (real <= static_cast<double>(LOW)) {
      value = LOW;
    } else if (real >= static_cast<double>(HIGH)) {
      // Saturating here keeps out-of-range values away from the cast below, which would be
      // undefined for them.
      value = HIGH;
    } else {
      value = static_cast<T>(real);
    }
    // 3.7 is stored as 3 and answers false. NaN also answers false, since it is unequal to the
    // stored 0.
    exact = static_cast<double>(value) == real;
  } else {
    // 300 read as SInt8 is clamped to 127, which differs from 300, so the answer is false.
    value = static_cast<T>(std::clamp<int64_t>(number.integer, LOW, HIGH));
    exact = value == number.integer;
  }
  // The value is written even when the answer is false; memcpy is used because the untyped pointer
  // promises no alignment.
  std::memcpy(out, &value, sizeof value);
  return exact;
}

}  // namespace

// Compares the function pointers rather than the table's address, because the dictionary holds its
// own copy. A dictionary created with null callback tables answers false.
bool has_cf_type_callbacks(CFDictionaryRef dictionary) {
  const auto& data = payload<DictionaryData>(dictionary);
  return data.keys.retain == retain_callback && data.keys.release == release_callback &&
         data.keys.equal == equal_callback && data.keys.hash == hash_callback &&
         data.values.retain == retain_callback && data.values.release == release_callback;
}

}  // namespace macos_sim

using namespace macos_sim;

extern "C" {

const CFAllocatorRef kCFAllocatorDefault = nullptr;
// Made once at load, so the two constants can be told apart by pointer, which is also how
// equal_callback compares booleans.
const CFBooleanRef kCFBooleanTrue = static_cast<CFBooleanRef>(
    static_cast<const void*>(immortal(make<BooleanData>(boolean_class(), true))));
const CFBooleanRef kCFBooleanFalse = static_cast<CFBooleanRef>(
    static_cast<const void*>(immortal(make<BooleanData>(boolean_class(), false))));

const CFArrayCallBacks kCFTypeArrayCallBacks = {0, retain_callback, release_callback, nullptr,
                                                equal_callback};

const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks = {
    0, retain_callback, release_callback, nullptr, equal_callback, hash_callback};
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks = {
    0, retain_callback, release_callback, nullptr, equal_callback};

CFTypeRef CFRetain(CFTypeRef cf) {
  if (cf == nullptr) {
    std::fprintf(stderr, "macos_sim: CFRetain of NULL\n");
    std::abort();
  }
  return retain(cf);
}

void CFRelease(CFTypeRef cf) {
  if (cf == nullptr) {
    std::fprintf(stderr, "macos_sim: CFRelease of NULL\n");
    std::abort();
  }
  release(cf);
}

CFIndex CFGetRetainCount(CFTypeRef cf) {
  return retain_count(cf);
}

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* c_str,
                                      CFStringEncoding encoding) {
  // The null test must come first, since valid_utf8 would otherwise measure the length of a null
  // string.
  if (c_str == nullptr || encoding != kCFStringEncodingUTF8 || !valid_utf8(c_str)) return nullptr;
  return static_cast<CFStringRef>(static_cast<const void*>(make_string(c_str)));
}

CFStringRef CFStringCreateWithBytes(CFAllocatorRef, const UInt8* bytes, CFIndex num_bytes,
                                    CFStringEncoding encoding, Boolean) {
  // A null pointer is accepted only with a count of 0, which gives an empty string. A negative
  // count must be refused before the cast to size_t turns it into a huge length.
  if (num_bytes < 0 || (bytes == nullptr && num_bytes != 0)) return nullptr;
  std::string_view text(reinterpret_cast<const char*>(bytes), static_cast<size_t>(num_bytes));
  if (encoding != kCFStringEncodingUTF8 || !valid_utf8(text)) return nullptr;
  return static_cast<CFStringRef>(static_cast<const void*>(make_string(text)));
}

CFIndex CFStringGetLength(CFStringRef str) {
  // Length in UTF-16 code units, as Core Foundation counts.
  CFIndex units = 0;
  for (unsigned char byte : string_text(str)) {
    // Continuation bytes add nothing, and a four-byte sequence counts 2 because UTF-16 needs a
    // surrogate pair. The six bytes C3 A9 F0 9F 98 80 give 1 + 2 = 3.
    if ((byte & 0xC0) != 0x80) units += (byte >= 0xF0) ? 2 : 1;
  }
  return units;
}

Boolean CFStringGetCString(CFStringRef str, char* buffer, CFIndex buffer_size,
                           CFStringEncoding encoding) {
  const std::string& text = string_text(str);
  // The terminator needs room too: "abc" takes a buffer of 4. A string that does not fit is not
  // truncated; the buffer stays untouched.
  if (encoding != kCFStringEncodingUTF8 || buffer == nullptr || buffer_size <= 0 ||
      text.size() + 1 > static_cast<size_t>(buffer_size)) {
    return false;
  }
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return true;
}

CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType type, const void* value_ptr) {
  if (value_ptr == nullptr) return nullptr;
  NumberData number;
  // The argument only selects the type to read; its value is ignored. Copying the bytes avoids
  // assuming that value_ptr is aligned.
  auto read = [&]<class T>(T) {
    T value;
    std::memcpy(&value, value_ptr, sizeof value);
    return value;
  };
  switch (type) {
    case kCFNumberSInt8Type:
      number.integer = read(SInt8{});
      break;
    case kCFNumberSInt16Type:
      number.integer = read(SInt16{});
      break;
    case kCFNumberSInt32Type:
      number.integer = read(SInt32{});
      break;
    case kCFNumberSInt64Type:
      number.integer = read(SInt64{});
      break;
    case kCFNumberFloat32Type:
      number.is_float = true;
      number.real = read(Float32{});
      break;
    case kCFNumberFloat64Type:
    case kCFNumberDoubleType:
      number.is_float = true;
      number.real = read(Float64{});
      break;
    default:
      // Returns before an object is made, so an unsupported type leaves nothing to release.
      return nullptr;
  }
  return static_cast<CFNumberRef>(
      static_cast<const void*>(make<NumberData>(number_class(), number)));
}

// Converts to the requested type; answers false when the value does not fit exactly.
Boolean CFNumberGetValue(CFNumberRef cf, CFNumberType type, void* value_ptr) {
  if (cf == nullptr || value_ptr == nullptr) return false;
  const auto& number = payload<NumberData>(cf);
  switch (type) {
    case kCFNumberSInt8Type:
      return store_integer<SInt8>(number, value_ptr);
    case kCFNumberSInt16Type:
      return store_integer<SInt16>(number, value_ptr);
    case kCFNumberSInt32Type:
      return store_integer<SInt32>(number, value_ptr);
    case kCFNumberSInt64Type:
      return store_integer<SInt64>(number, value_ptr);
    case kCFNumberFloat32Type: {
      double real = number_as_double(number);
      auto value = static_cast<Float32>(real);
      std::memcpy(value_ptr, &value, sizeof value);
      // NaN needs its own test because it never equals itself. 0.5 survives the narrowing and
      // answers true; a double 0.1 does not and answers false.
      return std::isnan(real) || static_cast<double>(value) == real;
    }
    case kCFNumberFloat64Type:
    case kCFNumberDoubleType: {
      Float64 value = number_as_double(number);
      std::memcpy(value_ptr, &value, sizeof value);
      // A real is already a double, but a large integer may be rounded: 9007199254740993 becomes
      // 9007199254740992, so converting back exposes the loss.
      return number.is_float || static_cast<int64_t>(value) == number.integer;
    }
    default:
      return false;
  }
}

Boolean CFBooleanGetValue(CFBooleanRef boolean) {
  return payload<BooleanData>(boolean).value;
}

CFArrayRef CFArrayCreate(CFAllocatorRef, const void** values, CFIndex num_values,
                         const CFArrayCallBacks* callbacks) {
  if (num_values < 0 || (num_values > 0 && values == nullptr)) return nullptr;
  id array = make<ArrayData>(array_class());
  auto& data = payload<ArrayData>(array);
  // Null callbacks leave the table empty, so the elements are stored as bare pointers that the
  // caller must keep alive.
  if (callbacks != nullptr) data.callbacks = *callbacks;
  for (CFIndex i = 0; i < num_values; ++i) {
    // Stores what the retain callback returns, which need not be the pointer passed in.
    data.values.push_back(
        data.callbacks.retain != nullptr ? data.callbacks.retain(nullptr, values[i]) : values[i]);
  }
  return static_cast<CFArrayRef>(static_cast<const void*>(array));
}

CFIndex CFArrayGetCount(CFArrayRef array) {
  return static_cast<CFIndex>(payload<ArrayData>(array).values.size());
}

// An index outside the array is a crash in Core Foundation; here it says so.
const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index) {
  const auto& values = payload<ArrayData>(array).values;
  if (index < 0 || static_cast<size_t>(index) >= values.size()) {
    std::fprintf(stderr, "macos_sim: CFArrayGetValueAtIndex: index %ld beyond bounds\n", index);
    std::abort();
  }
  // The array keeps its reference; a caller that needs the element for longer than the array lives
  // must retain it.
  return values[static_cast<size_t>(index)];
}

CFDictionaryRef CFDictionaryCreate(CFAllocatorRef, const void** keys, const void** values,
                                   CFIndex num_values,
                                   const CFDictionaryKeyCallBacks* key_callbacks,
                                   const CFDictionaryValueCallBacks* value_callbacks) {
  if (num_values < 0 || (num_values > 0 && (keys == nullptr || values == nullptr))) return nullptr;
  id dictionary = make<DictionaryData>(dictionary_class());
  auto& data = payload<DictionaryData>(dictionary);
  if (key_callbacks != nullptr) data.keys = *key_callbacks;
  if (value_callbacks != nullptr) data.values = *value_callbacks;
  // Without an equal callback, keys match by pointer only, the same rule CFDictionaryGetValue
  // applies.
  auto same_key = [&](const void* a, const void* b) {
    return data.keys.equal != nullptr ? data.keys.equal(a, b) != 0 : a == b;
  };
  for (CFIndex i = 0; i < num_values; ++i) {
    // Key and value are retained before the duplicate check, so the repeated branch below has to
    // give both references back.
    const void* key = data.keys.retain != nullptr ? data.keys.retain(nullptr, keys[i]) : keys[i];
    const void* value =
        data.values.retain != nullptr ? data.values.retain(nullptr, values[i]) : values[i];
    // A repeated key keeps the first value, as Core Foundation does.
    bool repeated = false;
    for (const auto& entry : data.entries) repeated = repeated || same_key(entry.first, key);
    if (repeated) {
      // Keys a, b, a end as two entries, with a keeping its first value; skipping these releases
      // would leak the third pair.
      if (data.keys.release != nullptr) data.keys.release(nullptr, key);
      if (data.values.release != nullptr) data.values.release(nullptr, value);
      continue;
    }
    data.entries.emplace_back(key, value);
  }
  return static_cast<CFDictionaryRef>(static_cast<const void*>(dictionary));
}

CFIndex CFDictionaryGetCount(CFDictionaryRef dict) {
  return static_cast<CFIndex>(payload<DictionaryData>(dict).entries.size());
}

const void* CFDictionaryGetValue(CFDictionaryRef dict, const void* key) {
  const auto& data = payload<DictionaryData>(dict);
  for (const auto& [k, v] : data.entries) {
    bool same = data.keys.equal != nullptr ? data.keys.equal(k, key) != 0 : k == key;
    if (same) return v;
  }
  // A stored null value gives the same answer as an absent key, so null alone does not prove that
  // the key is missing.
  return nullptr;
}

}  // extern "C"
