#include "platform/foundation/PropertyList.h"

#include "platform/foundation/FaultInjection.h"

#include <plist/plist.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

namespace platform {

namespace {

struct PlistDeleter {
    void operator()(plist_t p) const {
        if (p != nullptr) {
            plist_free(p);
        }
    }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};
using CharBuffer = std::unique_ptr<char, FreeDeleter>;

plist_t toNode(const PropertyList& value);

std::optional<PropertyList> fromNode(plist_t node, int depth) {
    if (node == nullptr || depth > 512) {
        return std::nullopt;  // refuse absurd nesting rather than recurse without end
    }
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            uint8_t v = 0;
            plist_get_bool_val(node, &v);
            return PropertyList::boolean(v != 0);
        }
        case PLIST_UINT: {
            uint64_t v = 0;
            plist_get_uint_val(node, &v);
            return PropertyList::integer(static_cast<int64_t>(v));
        }
        case PLIST_REAL: {
            double v = 0;
            plist_get_real_val(node, &v);
            return PropertyList::real(v);
        }
        case PLIST_STRING: {
            uint64_t length = 0;
            const char* p = plist_get_string_ptr(node, &length);
            return PropertyList::string(p == nullptr ? std::string() : std::string(p, length));
        }
        case PLIST_DATA: {
            uint64_t length = 0;
            const char* p = plist_get_data_ptr(node, &length);
            std::vector<uint8_t> bytes;
            if (p != nullptr) {
                bytes.assign(reinterpret_cast<const uint8_t*>(p), reinterpret_cast<const uint8_t*>(p) + length);
            }
            return PropertyList::data(std::move(bytes));
        }
        case PLIST_DATE: {
            int32_t sec = 0;
            int32_t usec = 0;
            plist_get_date_val(node, &sec, &usec);
            return PropertyList::date(sec + usec / 1e6);
        }
        case PLIST_ARRAY: {
            PropertyList::Array items;
            uint32_t n = plist_array_get_size(node);
            for (uint32_t i = 0; i < n; ++i) {
                auto item = fromNode(plist_array_get_item(node, i), depth + 1);
                if (!item) {
                    return std::nullopt;
                }
                items.push_back(std::move(*item));
            }
            return PropertyList::array(std::move(items));
        }
        case PLIST_DICT: {
            PropertyList::Dictionary dict;
            plist_dict_iter it = nullptr;
            plist_dict_new_iter(node, &it);
            if (it == nullptr) {
                return PropertyList::dictionary({});
            }
            while (true) {
                char* key = nullptr;
                plist_t val = nullptr;
                plist_dict_next_item(node, it, &key, &val);
                CharBuffer keyHolder(key);
                if (val == nullptr) {
                    break;
                }
                auto item = fromNode(val, depth + 1);
                if (!item || key == nullptr) {
                    std::free(it);
                    return std::nullopt;
                }
                dict[key] = std::move(*item);
            }
            std::free(it);
            return PropertyList::dictionary(std::move(dict));
        }
        default:
            return std::nullopt;
    }
}

plist_t toNode(const PropertyList& value) {
    switch (value.type()) {
        case PropertyList::Type::None:
            return nullptr;
        case PropertyList::Type::Boolean:
            return plist_new_bool(*value.booleanValue() ? 1 : 0);
        case PropertyList::Type::Integer:
            return plist_new_uint(static_cast<uint64_t>(*value.integerValue()));
        case PropertyList::Type::Real:
            return plist_new_real(*value.realValue());
        case PropertyList::Type::String:
            return plist_new_string(value.stringValue()->c_str());
        case PropertyList::Type::Data: {
            const auto& d = *value.dataValue();
            return plist_new_data(reinterpret_cast<const char*>(d.data()), d.size());
        }
        case PropertyList::Type::Date: {
            double s = *value.dateValue();
            double whole = std::floor(s);
            return plist_new_date(static_cast<int32_t>(whole), static_cast<int32_t>((s - whole) * 1e6));
        }
        case PropertyList::Type::Array: {
            plist_t node = plist_new_array();
            for (const auto& item : *value.arrayValue()) {
                if (plist_t child = toNode(item)) {
                    plist_array_append_item(node, child);
                }
            }
            return node;
        }
        case PropertyList::Type::Dictionary: {
            plist_t node = plist_new_dict();
            for (const auto& [k, v] : *value.dictionaryValue()) {
                if (plist_t child = toNode(v)) {
                    plist_dict_set_item(node, k.c_str(), child);
                }
            }
            return node;
        }
    }
    return nullptr;
}

}  // namespace

PropertyList PropertyList::boolean(bool value) {
    PropertyList p;
    p.type_ = Type::Boolean;
    p.boolean_ = value;
    return p;
}
PropertyList PropertyList::integer(int64_t value) {
    PropertyList p;
    p.type_ = Type::Integer;
    p.integer_ = value;
    return p;
}
PropertyList PropertyList::real(double value) {
    PropertyList p;
    p.type_ = Type::Real;
    p.real_ = value;
    return p;
}
PropertyList PropertyList::string(std::string value) {
    PropertyList p;
    p.type_ = Type::String;
    p.string_ = std::move(value);
    return p;
}
PropertyList PropertyList::data(std::vector<uint8_t> value) {
    PropertyList p;
    p.type_ = Type::Data;
    p.data_ = std::move(value);
    return p;
}
PropertyList PropertyList::date(double seconds) {
    PropertyList p;
    p.type_ = Type::Date;
    p.real_ = seconds;
    return p;
}
PropertyList PropertyList::array(Array value) {
    PropertyList p;
    p.type_ = Type::Array;
    p.array_ = std::make_shared<const Array>(std::move(value));
    return p;
}
PropertyList PropertyList::dictionary(Dictionary value) {
    PropertyList p;
    p.type_ = Type::Dictionary;
    p.dictionary_ = std::make_shared<const Dictionary>(std::move(value));
    return p;
}

PropertyList::Type PropertyList::type() const {
    return type_;
}

const bool* PropertyList::booleanValue() const { return type_ == Type::Boolean ? &boolean_ : nullptr; }
const int64_t* PropertyList::integerValue() const { return type_ == Type::Integer ? &integer_ : nullptr; }
const double* PropertyList::realValue() const { return type_ == Type::Real ? &real_ : nullptr; }
const std::string* PropertyList::stringValue() const { return type_ == Type::String ? &string_ : nullptr; }
const std::vector<uint8_t>* PropertyList::dataValue() const { return type_ == Type::Data ? &data_ : nullptr; }
const PropertyList::Array* PropertyList::arrayValue() const { return type_ == Type::Array ? array_.get() : nullptr; }
const PropertyList::Dictionary* PropertyList::dictionaryValue() const {
    return type_ == Type::Dictionary ? dictionary_.get() : nullptr;
}
std::optional<double> PropertyList::dateValue() const {
    return type_ == Type::Date ? std::optional<double>(real_) : std::nullopt;
}

PropertyList PropertyList::operator[](const std::string& key) const {
    const Dictionary* d = dictionaryValue();
    if (d == nullptr) {
        return {};
    }
    auto it = d->find(key);
    return it == d->end() ? PropertyList() : it->second;
}

std::string PropertyList::description() const {
    std::ostringstream out;
    switch (type()) {
        case Type::None: return "(null)";
        case Type::Boolean: return *booleanValue() ? "YES" : "NO";
        case Type::Integer: return std::to_string(*integerValue());
        case Type::Real: out << *realValue(); return out.str();
        case Type::String: return *stringValue();
        case Type::Data: return "<" + std::to_string(dataValue()->size()) + " bytes>";
        case Type::Date: out << "date " << *dateValue(); return out.str();
        case Type::Array: {
            out << "(";
            bool first = true;
            for (const auto& v : *arrayValue()) {
                out << (first ? "" : ", ") << v.description();
                first = false;
            }
            out << ")";
            return out.str();
        }
        case Type::Dictionary: {
            out << "{";
            for (const auto& [k, v] : *dictionaryValue()) {
                out << k << " = " << v.description() << "; ";
            }
            out << "}";
            return out.str();
        }
    }
    return {};
}

bool PropertyList::operator==(const PropertyList& other) const {
    if (type_ != other.type_) {
        return false;
    }
    switch (type_) {
        case Type::None: return true;
        case Type::Boolean: return boolean_ == other.boolean_;
        case Type::Integer: return integer_ == other.integer_;
        case Type::Real:
        case Type::Date: return real_ == other.real_;
        case Type::String: return string_ == other.string_;
        case Type::Data: return data_ == other.data_;
        case Type::Array: return *array_ == *other.array_;
        case Type::Dictionary: return *dictionary_ == *other.dictionary_;
    }
    return false;
}

std::optional<PropertyList> PropertyList::fromBytes(const std::string& bytes) {
    if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max()) {
        return std::nullopt;
    }
    plist_t raw = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &raw);
    PlistPtr root(raw);
    if (!root) {
        return std::nullopt;
    }
    return fromNode(root.get(), 0);
}

std::string PropertyList::toXml() const {
    PropertyList top = isNone() ? dictionary({}) : *this;
    PlistPtr root(toNode(top));
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(root.get(), &xml, &length);
    CharBuffer holder(xml);
    return xml == nullptr ? std::string() : std::string(xml, length);
}

std::string PropertyList::toBinary() const {
    PropertyList top = isNone() ? dictionary({}) : *this;
    PlistPtr root(toNode(top));
    char* bin = nullptr;
    uint32_t length = 0;
    plist_to_bin(root.get(), &bin, &length);
    CharBuffer holder(bin);
    return bin == nullptr ? std::string() : std::string(bin, length);
}

std::optional<PropertyList> PropertyList::readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) {
        return std::nullopt;
    }
    return fromBytes(buffer.str());
}

std::optional<PropertyList::Dictionary> PropertyList::readDictionaryFile(const std::string& path) {
    auto value = readFile(path);
    if (!value || value->dictionaryValue() == nullptr) {
        return std::nullopt;
    }
    return *value->dictionaryValue();
}

std::optional<PropertyList::Dictionary> PropertyList::dictionaryWithContentsOfFile(const std::string& path) {
    if (FaultInjection::check("dictionaryWithContentsOfFile", path)) {
        return std::nullopt;
    }
    return readDictionaryFile(path);
}

bool PropertyList::writeFileAtomically(const std::string& path) const {
    const std::string xml = toXml();
    std::string tmp = path + ".tmpXXXXXX";
    int fd = ::mkstemp(tmp.data());
    if (fd < 0) {
        return false;
    }
    size_t done = 0;
    bool ok = true;
    while (done < xml.size()) {
        ssize_t n = ::write(fd, xml.data() + done, xml.size() - done);
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    ok = (::fchmod(fd, 0600) == 0) && ok;
    ok = (::close(fd) == 0) && ok;
    if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) {
        return true;
    }
    ::unlink(tmp.c_str());
    return false;
}

}  // namespace platform
