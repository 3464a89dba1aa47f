/*
 * Holds the part bookkeeping shared by the Amazon and Azure uploads. Subclasses record each
 * acknowledged part through recordPartLocked under mutex_, and the receipt is also written to the
 * resume cache while writing works. At finalise time, processChunksForFinalise merges receipts
 * cached by earlier runs, sorts by part number and checks that parts 1..n are all present once.
 * finaliseBodyHead and finaliseBodyTail frame the provider's own JSON members. CreateCloud chooses
 * the subclass by name.
 */
#include "vesk/xplat/SourceFactories/CloudProvider/CloudProvider.h"

#include <algorithm>

#include "vesk/xplat/SourceFactories/CloudProvider/AmazonCloud.h"
#include "vesk/xplat/SourceFactories/CloudProvider/AzureCloud.h"
#include "vesk/xplat/SourceFactories/CloudProvider/JSONText.h"
#include "vesk/xplat/api/vesk_log.h"
#include "vesk/xplat/core/VeskAssert.h"
#include "vesk/xplat/core/VeskError.h"
#include "vesk/xplat/seams/EngineResumeCache.h"

namespace vesk {

const std::string CloudProvider::AMAZON_TYPE = "aws";
const std::string CloudProvider::AZURE_TYPE = "azure";

std::unique_ptr<CloudProvider> CloudProvider::CreateCloud(const std::string& name) {
    VESK_LOG_INFO("CreateCloudProvider called with cloudProvider: %s", name.c_str());
    if (name == AMAZON_TYPE) {
        // Any name other than the two known ones also yields AmazonCloud, after a warning.
        return std::make_unique<AmazonCloud>();
    }
    if (name == AZURE_TYPE) {
        return std::make_unique<AzureCloud>();
    }
    VESK_LOG_WARN("CreateCloudProvider is neither aws or azure. Falling back to AmazonServer");
    return std::make_unique<AmazonCloud>();
}

bool CloudProvider::isResumable() const {
    MutexGuard guard(mutex_);
    // One failed receipt write is enough to make the upload report itself as not resumable for the
    // rest of this run.
    return resumable_ != 0 && resumeCache_ != nullptr && !receiptWriteFailed_;
}

std::vector<CloudProvider::Part> CloudProvider::getParts() const {
    MutexGuard guard(mutex_);
    // A copy is returned under the lock, so callers can iterate while other threads keep recording
    // parts.
    return parts_;
}

void CloudProvider::recordPartLocked(int partNumber, const std::string& receipt) {
    // The caller must hold mutex_. The first receipt for a part number wins; later ones are
    // neither kept nor written to the cache.
    const bool recorded =
        std::any_of(parts_.begin(), parts_.end(), [&](const Part& part) { return part.first == partNumber; });
    if (recorded) {
        return;
    }
    parts_.emplace_back(partNumber, receipt);
    if (resumable_ == 0 || !resumeCache_ || receiptWriteFailed_) {
        return;
    }
    // The receipt only serves a later resumption: an upload whose receipt cannot be kept goes on,
    // and the parts sent from now on are simply sent again if it is ever resumed.
    std::shared_ptr<VeskError> error;
    // After a failure the flag stops every further cache write, and isResumable turns false.
    if (!resumeCache_->insertUploadedChunkEtag(uploadKey_, partNumber, receipt, &error)) {
        receiptWriteFailed_ = true;
        VESK_LOG_WARN(
            "Receipt of part %d could not be stored in the resume cache; the upload goes on without "
            "resume data",
            partNumber);
    }
}

void CloudProvider::getEtagsFromDB(const UploadRowKey& key) {
    MutexGuard guard(mutex_);
    // Receipts of an earlier run count even when this run could no longer write its own.
    if (resumable_ != 0 && resumeCache_) {
        std::vector<Part> cached;
        // Receipts from the cache only fill part numbers this run has not recorded, so this run's
        // own receipts take precedence.
        resumeCache_->getUploadedChunksEtags(key, cached);
        for (const Part& part : cached) {
            const bool known =
                std::any_of(parts_.begin(), parts_.end(), [&](const Part& mine) { return mine.first == part.first; });
            if (!known) {
                parts_.push_back(part);
            }
        }
    }
    // A stable sort keeps the existing relative order of any equal numbers, such as duplicates
    // returned by the cache.
    std::stable_sort(parts_.begin(), parts_.end(), [](const Part& a, const Part& b) { return a.first < b.first; });
}

bool CloudProvider::processChunksForFinalise(std::string& errorText, unsigned long long expectedParts) {
    getEtagsFromDB(uploadKey_);
    std::vector<int> duplicated;
    std::vector<int> missing;
    unsigned long long found = 0;
    long long next = 1;
    long long previous = 0;
    for (const Part& part : getParts()) {
        const long long n = part.first;
        // Trace for parts 1, 2, 4 with 4 expected: parts 1 and 2 count and `next` becomes 3. Part
        // 4 lists 3 as missing and counts, so found is 3. The upload fails with "Chunks: 3 found
        // missing" and "Missing chunks".
        if (n == next) {
            ++found;
            previous = next;
            ++next;
        } else if (n == previous) {
            VESK_ASSERT(false && "Duplicate chunks found in DB. DB schema doesn't allow this.");
            duplicated.push_back(part.first);
        } else if (n > next) {
            for (long long m = next; m < n; ++m) {
                missing.push_back(static_cast<int>(m));
            }
            ++found;
            previous = n;
            next = n + 1;
        }
        // A number below the last one cannot follow a sort; only a part 0 or a negative one from
        // a tampered cache gets here, and it is not counted.
    }
    // A count that differs only at the end also fails, even with no gaps. For example, parts 1..2
    // with 3 expected, or parts 1..5 with 4 expected, give only "Missing chunks".
    if (duplicated.empty() && missing.empty() && found == expectedParts) {
        return true;
    }
    errorText = generateErrorMsg(duplicated, missing, found, expectedParts);
    return false;
}

std::string CloudProvider::generateErrorMsg(const std::vector<int>& duplicated, const std::vector<int>& missing,
                                            unsigned long long found, unsigned long long expected) {
    std::string text;
    if (!duplicated.empty()) {
        text += "Chunks: ";
        for (int n : duplicated) {
            text += std::to_string(n) + " ";
        }
        text += "found duplicated.\n";
    }
    if (!missing.empty()) {
        text += "Chunks: ";
        for (int n : missing) {
            text += std::to_string(n) + " ";
        }
        text += "found missing\n";
    }
    if (found != expected) {
        // This line is appended whenever the count differs, including when there are too many
        // parts; the counts go only to the log.
        text += "Missing chunks";
        VESK_LOG_ERROR("Expected chunks: %llu", expected);
        VESK_LOG_ERROR("Found chunks: %llu", found);
    }
    VESK_LOG_ERROR("Finalise error: %s", text.c_str());
    return text;
}

std::string CloudProvider::finaliseBodyHead(const std::function<std::string(const Part&)>& segment) const {
    // The head ends with "]," and no closing brace, so the provider's members go in between and
    // finaliseBodyTail closes the object.
    std::string head = "{ \"segments\":[";
    bool first = true;
    for (const Part& part : getParts()) {
        head += first ? "" : ",";
        first = false;
        head += segment(part);
    }
    return head + "],";
}

std::string CloudProvider::finaliseBodyTail(const std::string& contentType, unsigned long long contentLength) const {
    // An empty content type is sent as "application/octet-stream".
    const std::string type = contentType.empty() ? std::string("application/octet-stream") : contentType;
    return "\"md5\":" + JSONText::quote(md5_) + "," + "\"type\":" + JSONText::quote(type) + "," +
           "\"contentLength\":" + std::to_string(contentLength) + "}";
}

std::string CloudProvider::withQuery(const std::string& base, const std::string& query) {
    // A base link that already has a query gets "&": "u?a=1" with "b=2" becomes "u?a=1&b=2", and
    // "u" becomes "u?b=2".
    return base + (base.find('?') == std::string::npos ? "?" : "&") + query;
}

}  // namespace vesk
