#include "platform/appkit/NibLoader.h"

#include "platform/appkit/View.h"
#include "platform/foundation/ClassRegistry.h"
#include "platform/foundation/Log.h"

namespace platform {

namespace {

// A new object of `name` when it is a registered class whose objects a nib can make.
std::shared_ptr<Object> makeDecodable(const std::string& name) {
    std::unique_ptr<Object> made = ClassRegistry::create(name);
    if (dynamic_cast<NibDecodable*>(made.get()) == nullptr) {
        return nullptr;
    }
    // A view hands out shared references to itself (its subviews' way back): it must be owned as a
    // view for that to work.
    if (auto* view = dynamic_cast<View*>(made.get())) {
        made.release();
        return std::shared_ptr<View>(view);
    }
    return std::shared_ptr<Object>(std::move(made));
}

}  // namespace

std::shared_ptr<Object> NibLoader::decode(const PropertyList& description, const std::string& defaultClass) {
    if (description.dictionaryValue() == nullptr) {
        return nullptr;
    }
    const PropertyList className = description["class"];
    std::shared_ptr<Object> object;
    if (const std::string* name = className.stringValue(); name != nullptr && *name != defaultClass) {
        object = makeDecodable(*name);
        if (!object) {
            Log::log("Unknown class %@ in Interface Builder file, creating generic object instead", {*name});
        }
    }
    if (!object) {
        object = makeDecodable(defaultClass);
    }
    if (!object) {
        return nullptr;
    }
    auto* decodable = dynamic_cast<NibDecodable*>(object.get());
    // Listed before it decodes the objects it holds, so that it wakes before them.
    const size_t index = made_.size();
    made_.push_back(Made{object, decodable, false});
    NibCoder coder(*this, description);
    if (!decodable->initWithCoder(coder)) {
        made_[index].object.reset();
        made_[index].decodable = nullptr;
        return nullptr;
    }
    return object;
}

void NibLoader::awakeFromNib() {
    // By index: an object that wakes may make more objects through this loader.
    for (size_t i = 0; i < made_.size(); ++i) {
        if (made_[i].awake || made_[i].decodable == nullptr) {
            continue;
        }
        made_[i].awake = true;
        // Held while it wakes, whoever else lets go of it meanwhile.
        std::shared_ptr<Object> keep = made_[i].object;
        made_[i].decodable->awakeFromNib();
    }
}

std::vector<std::shared_ptr<Object>> NibLoader::objects() const {
    std::vector<std::shared_ptr<Object>> result;
    for (const Made& m : made_) {
        if (m.object) {
            result.push_back(m.object);
        }
    }
    return result;
}

}  // namespace platform
