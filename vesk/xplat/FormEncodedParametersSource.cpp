/*
 * Turns an encoded parameter string into a form body by rewriting each %20 as a plus sign.
 */
#include "vesk/xplat/FormEncodedParametersSource.h"

#include <boost/algorithm/string/replace.hpp>

namespace vesk {

FormEncodedParametersSource::FormEncodedParametersSource(const std::string& parameters)
    : StringSource(boost::algorithm::replace_all_copy(parameters, "%20", "+"), "application/x-www-form-urlencoded") {}

}  // namespace vesk
