/*
 * Builds HTTP errors behind shared pointers and formats them as "<status>, <message>" through a
 * classic-locale stream, so the numeric status never gains grouping separators.
 */
#include "vesk/xplat/core/VeskHTTPError.h"

#include <locale>
#include <sstream>
#include <utility>

namespace vesk {

VeskHTTPError::VeskHTTPError(vesk_http_status status, std::string message)
    : status(status), message(std::move(message)) {}

std::shared_ptr<VeskHTTPError> VeskHTTPError::MakeShared(vesk_http_status status, std::string message) {
    return std::make_shared<VeskHTTPError>(status, std::move(message));
}

void VeskHTTPError::shortFormat(std::ostream& out) const { out << status << ", " << message; }

std::string VeskHTTPError::getShortFormattedString() const {
    std::stringstream out;
    out.imbue(std::locale::classic());
    shortFormat(out);
    return out.str();
}

}  // namespace vesk
