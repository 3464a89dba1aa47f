#pragma once

#include <string>

#include "vesk/xplat/StringSource.h"

namespace vesk {

// Request parameters sent as a form body: the already encoded parameter string with every
// "%20" (left to right, non-overlapping) written as "+", of type
// "application/x-www-form-urlencoded".
class FormEncodedParametersSource : public StringSource {
public:
    explicit FormEncodedParametersSource(const std::string& parameters);
};

}  // namespace vesk
