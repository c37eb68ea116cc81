/*
 * Inserts text at a caret through one accessibility write of the selected text, then confirms it
 * by reading the field's value back. The expected value is built beforehand with `spliced`.
 * `writeText` checks it either with one read (`valueIs`, through `valueText`) or by polling
 * (`valueBecomes`), as `ReadBack` says.
 */
#include "insertion/ax_write.h"

#include <string>
#include <utility>

#include "probe/inspection.h"
#include "text/canonical.h"

namespace caretsafe {

// Example: value "abc", caret 1, text "X" gives "a" + "X" + "bc" = "aXbc"; a caret equal to the
// length appends, and one past the end makes `substr` throw `std::out_of_range`.
std::u16string spliced(std::u16string_view value, std::int64_t caret, std::u16string_view text) {
  const auto at = static_cast<std::size_t>(caret);
  std::u16string out;
  out.reserve(value.size() + text.size());
  out.append(value.substr(0, at)).append(text).append(value.substr(at));
  return out;
}

std::optional<std::u16string> valueText(Platform& platform, const Element& element) {
  std::optional<AttributeValue> value = attr(platform, element, "AXValue");
  // A value held as any other alternative than UTF-16 text is answered like a failed read.
  auto* text = value ? std::get_if<std::u16string>(&*value) : nullptr;
  if (text == nullptr) return std::nullopt;
  return std::move(*text);
}

bool valueIs(Platform& platform, const Element& element, std::u16string_view expected) {
  const std::optional<std::u16string> text = valueText(platform, element);
  return text && text::canonicallyEqual(*text, expected);
}

bool valueBecomes(Platform& platform, const Element& element, std::u16string_view expected) {
  int failedReads = 0;
  for (int read = 0; read < kConfirmReads; ++read) {
    // The first read is immediate, so 200 reads span 199 pauses.
    if (read > 0) platform.pause(kConfirmPause);
    AttributeRead answer = platform.copyAttributeValue(element, "AXValue");
    if (answer.error != kAxSuccess) {
      // With `kFailedValueReadsPassed` 2, the third failed read ends the wait; an invalid element
      // ends it at the first.
      if (failedReadEndsWait(answer.error, failedReads, kFailedValueReadsPassed)) return false;
      continue;
    }
    const auto* text = std::get_if<std::u16string>(&answer.value);
    // A value that is not text, or not yet equal, is read again without counting as a failure.
    if (text != nullptr && text::canonicallyEqual(*text, expected)) return true;
  }
  return false;
}

InsertResult writeText(Platform& platform, const Element& element, std::u16string_view currentValue,
                       std::int64_t caret, std::u16string_view text, ReadBack readBack) {
  // The expectation is fixed before anything is written.
  const std::u16string expected = spliced(currentValue, caret, text);
  // A refused write is answered before any read.
  if (platform.setAttributeValue(element, "AXSelectedText", text) != kAxSuccess) {
    return Reason::kWriteUnconfirmed;
  }
  if (readBack == ReadBack::kUntilHeld) {
    return valueBecomes(platform, element, expected) ? InsertResult(Delivery::kConfirmed)
                                                     : InsertResult(Reason::kWriteUnconfirmed);
  }
  return valueIs(platform, element, expected) ? InsertResult(Delivery::kConfirmed)
                                              : InsertResult(Reason::kWriteUnconfirmed);
}

}  // namespace caretsafe
