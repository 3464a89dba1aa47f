/*
 * Checks how VESKUtils::configInit builds the engine's copy of a vesk_configuration, either from
 * null or from a caller's source. The tests cover which fields it takes, which it replaces with a
 * default when out of range, and which it copies unchecked. configClean is the partner call that
 * releases the copy's base directory; it is shown to null the pointer and to accept a repeat or
 * null call. Range rows start from defaults() so that only the field a row changes leaves the
 * defaults. A last test covers how isChunkedUploadType and isChunkedDownloadType combine a
 * transfer type with the configuration's flags.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "vesk/xplat/api/vesk_configuration.h"
#include "vesk/xplat/core/VESKUtils.h"

namespace {

using vesk::VESKUtils;

// The engine's copy of a configuration, field by field, for comparing against expectations.
struct Fields {
    // The brace lists passed to expectFields give values positionally in this order of seventeen
    // fields, so moving a field here shifts every expectation below.
    int32_t queuePolicy;
    uint32_t activeTransferLimit;
    uint32_t minimumThreadCount;
    uint32_t maximumThreadCount;
    uint64_t chunkSize;
    uint32_t monitorInterval;
    int32_t chunkedUpload;
    int32_t chunkedDownload;
    int32_t adaptiveStrategy;
    int32_t tryToCache;
    uint32_t initialThreadCount;
    int32_t usePersistentConnections;
    uint32_t defaultTimeout;
    int32_t resumableTransfers;
    int32_t useNSURLSession;
    int32_t disableLogs;
    uint32_t defaultTimeoutResource;
};

// The client name is compared with a fixed text in every case because configInit never takes the
// caller's name. baseDirectory is left to each test because its pointer differs from run to run.
void expectFields(const vesk_configuration& c, const Fields& f) {
    EXPECT_EQ(c.queuePolicy, f.queuePolicy);
    EXPECT_EQ(c.activeTransferLimit, f.activeTransferLimit);
    EXPECT_EQ(c.minimumThreadCount, f.minimumThreadCount);
    EXPECT_EQ(c.maximumThreadCount, f.maximumThreadCount);
    EXPECT_EQ(c.chunkSize, f.chunkSize);
    EXPECT_EQ(c.monitorInterval, f.monitorInterval);
    EXPECT_EQ(c.chunkedUpload, f.chunkedUpload);
    EXPECT_EQ(c.chunkedDownload, f.chunkedDownload);
    EXPECT_EQ(c.adaptiveStrategy, f.adaptiveStrategy);
    EXPECT_EQ(c.tryToCache, f.tryToCache);
    EXPECT_EQ(c.initialThreadCount, f.initialThreadCount);
    EXPECT_EQ(c.usePersistentConnections, f.usePersistentConnections);
    EXPECT_EQ(c.defaultTimeout, f.defaultTimeout);
    EXPECT_EQ(c.resumableTransfers, f.resumableTransfers);
    EXPECT_EQ(c.useNSURLSession, f.useNSURLSession);
    EXPECT_EQ(c.disableLogs, f.disableLogs);
    EXPECT_EQ(c.defaultTimeoutResource, f.defaultTimeoutResource);
    EXPECT_STREQ(c.clientName, "fennoway");
}

// Defaults come from configInit itself rather than being written out again, so the rows follow
// whatever null produces. The first test pins those values and shows the base directory is null.
vesk_configuration defaults() { return VESKUtils::configInit(nullptr); }

TEST(VeskConfigurationTest, NullSourceGivesTheDefaults) {
    vesk_configuration c = VESKUtils::configInit(nullptr);
    // Read against Fields: policy 0, limit 4, minimum 2, maximum 16, chunk size 2097152 and
    // monitor interval 2000. Chunked download, adaptive strategy and resumable transfers are 1,
    // the initial count is 8, the time-outs are 30 and 86400, and the rest are 0.
    expectFields(c, {0, 4, 2, 16, 2097152, 2000, 0, 1, 1, 0, 8, 0, 30, 1, 0, 0, 86400});
    EXPECT_EQ(c.baseDirectory, nullptr);
    VESKUtils::configClean(&c);
}

TEST(VeskConfigurationTest, ZeroedSourceGivesDefaultsOnlyWhereZeroIsOutOfRange) {
    vesk_configuration zeroed;
    std::memset(&zeroed, 0, sizeof zeroed);
    vesk_configuration c = VESKUtils::configInit(&zeroed);
    // Limit, minimum, maximum, chunk size and initial count reject zero and fall back to 4, 2, 16,
    // 2097152 and 8. The monitor interval, every flag and both time-outs keep the zero, so zero
    // there is a value that is taken, not a request for the default.
    expectFields(c, {0, 4, 2, 16, 2097152, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(c.baseDirectory, nullptr);
    VESKUtils::configClean(&c);
}

// Each row starts from a copy of the defaults, changes the source as `change` says and checks
// the fields of the result that the row is about.
TEST(VeskConfigurationTest, RangeRulesTakeOrReplaceEachField) {
    // The lambdas capture nothing, so they convert to these plain function pointers and the whole
    // table can be a const array.
    const struct {
        const char* name;
        void (*change)(vesk_configuration&);
        void (*check)(const vesk_configuration&);
    } rows[] = {
        {"policy 1 is taken", [](vesk_configuration& s) { s.queuePolicy = 1; },
         [](const vesk_configuration& c) { EXPECT_EQ(c.queuePolicy, 1); }},
        {"policy 2 gives 0", [](vesk_configuration& s) { s.queuePolicy = 2; },
         [](const vesk_configuration& c) { EXPECT_EQ(c.queuePolicy, 0); }},
        {"policy -1 gives 0", [](vesk_configuration& s) { s.queuePolicy = -1; },
         [](const vesk_configuration& c) { EXPECT_EQ(c.queuePolicy, 0); }},
        {"limit 1 is taken", [](vesk_configuration& s) { s.activeTransferLimit = 1; },
         [](const vesk_configuration& c) { EXPECT_EQ(c.activeTransferLimit, 1u); }},
        {"limit 1024 is taken", [](vesk_configuration& s) { s.activeTransferLimit = 1024; },
         [](const vesk_configuration& c) { EXPECT_EQ(c.activeTransferLimit, 1024u); }},
        {"limit 1025 gives 4", [](vesk_configuration& s) { s.activeTransferLimit = 1025; },
         [](const vesk_configuration& c) { EXPECT_EQ(c.activeTransferLimit, 4u); }},
        {"maximum 64 is taken", [](vesk_configuration& s) { s.maximumThreadCount = 64; },
         [](const vesk_configuration& c) { EXPECT_EQ(c.maximumThreadCount, 64u); }},
        {"maximum 65 gives 16", [](vesk_configuration& s) { s.maximumThreadCount = 65; },
         [](const vesk_configuration& c) { EXPECT_EQ(c.maximumThreadCount, 16u); }},
        {"maximum 1 and minimum 1 are both taken",
         [](vesk_configuration& s) {
             // A maximum of 1 is in range, and a minimum of 1 does not exceed it, so both are
             // taken unchanged.
             s.maximumThreadCount = 1;
             s.minimumThreadCount = 1;
         },
         [](const vesk_configuration& c) {
             EXPECT_EQ(c.maximumThreadCount, 1u);
             EXPECT_EQ(c.minimumThreadCount, 1u);
         }},
        {"maximum 1 with minimum 0 gives minimum 2",
         [](vesk_configuration& s) {
             // A minimum of 0 is out of range and gives the default 2. That default is not clamped
             // to the maximum of 1, so the copy holds a minimum above its maximum.
             s.maximumThreadCount = 1;
             s.minimumThreadCount = 0;
         },
         [](const vesk_configuration& c) {
             EXPECT_EQ(c.maximumThreadCount, 1u);
             EXPECT_EQ(c.minimumThreadCount, 2u);
         }},
        {"maximum 1 with minimum 5 gives minimum 2",
         [](vesk_configuration& s) {
             // A minimum above the maximum also falls back to 2, not to the maximum itself.
             s.maximumThreadCount = 1;
             s.minimumThreadCount = 5;
         },
         [](const vesk_configuration& c) {
             EXPECT_EQ(c.maximumThreadCount, 1u);
             EXPECT_EQ(c.minimumThreadCount, 2u);
         }},
        {"minimum 20 with maximum 0 gives 16 and 2",
         [](vesk_configuration& s) {
             // Both fall back: a maximum of 0 is out of range, and a minimum of 20 exceeds the
             // maximum in either case.
             s.maximumThreadCount = 0;
             s.minimumThreadCount = 20;
         },
         [](const vesk_configuration& c) {
             EXPECT_EQ(c.maximumThreadCount, 16u);
             EXPECT_EQ(c.minimumThreadCount, 2u);
         }},
        {"minimum equal to the maximum is taken",
         [](vesk_configuration& s) {
             // This row and the next bracket the comparison: a minimum equal to the maximum is
             // taken, while one above it gives 2.
             s.maximumThreadCount = 10;
             s.minimumThreadCount = 10;
         },
         [](const vesk_configuration& c) { EXPECT_EQ(c.minimumThreadCount, 10u); }},
        {"minimum one above the maximum gives 2",
         [](vesk_configuration& s) {
             s.maximumThreadCount = 10;
             s.minimumThreadCount = 11;
         },
         [](const vesk_configuration& c) { EXPECT_EQ(c.minimumThreadCount, 2u); }},
        {"chunk size 1 is taken", [](vesk_configuration& s) { s.chunkSize = 1; },
         [](const vesk_configuration& c) { EXPECT_EQ(c.chunkSize, 1u); }},
        {"chunk size 52428800 is taken", [](vesk_configuration& s) { s.chunkSize = 52428800; },
         [](const vesk_configuration& c) { EXPECT_EQ(c.chunkSize, 52428800u); }},
        {"chunk size one byte more gives the default", [](vesk_configuration& s) { s.chunkSize = 52428801; },
         [](const vesk_configuration& c) { EXPECT_EQ(c.chunkSize, 2097152u); }},
        {"chunk size above 32 bits gives the default", [](vesk_configuration& s) { s.chunkSize = 1ull << 32; },
         [](const vesk_configuration& c) { EXPECT_EQ(c.chunkSize, 2097152u); }},
        {"monitor interval is copied", [](vesk_configuration& s) { s.monitorInterval = 0xFFFFFFFFu; },
         [](const vesk_configuration& c) { EXPECT_EQ(c.monitorInterval, 0xFFFFFFFFu); }},
        {"flags of 2 count as off",
         [](vesk_configuration& s) {
             // Only exactly 1 counts as on for these six flags; 2 gives 0. useNSURLSession and
             // disableLogs are not among them and are copied as they are.
             s.chunkedUpload = s.chunkedDownload = s.adaptiveStrategy = s.tryToCache = 2;
             s.usePersistentConnections = s.resumableTransfers = 2;
         },
         [](const vesk_configuration& c) {
             EXPECT_EQ(c.chunkedUpload, 0);
             EXPECT_EQ(c.chunkedDownload, 0);
             EXPECT_EQ(c.adaptiveStrategy, 0);
             EXPECT_EQ(c.tryToCache, 0);
             EXPECT_EQ(c.usePersistentConnections, 0);
             EXPECT_EQ(c.resumableTransfers, 0);
         }},
        {"flags of -1 count as off",
         [](vesk_configuration& s) { s.chunkedDownload = s.adaptiveStrategy = s.resumableTransfers = -1; },
         [](const vesk_configuration& c) {
             EXPECT_EQ(c.chunkedDownload, 0);
             EXPECT_EQ(c.adaptiveStrategy, 0);
             EXPECT_EQ(c.resumableTransfers, 0);
         }},
        {"flags of exactly 1 are on",
         [](vesk_configuration& s) { s.chunkedUpload = s.tryToCache = s.usePersistentConnections = 1; },
         [](const vesk_configuration& c) {
             EXPECT_EQ(c.chunkedUpload, 1);
             EXPECT_EQ(c.tryToCache, 1);
             EXPECT_EQ(c.usePersistentConnections, 1);
         }},
        {"initial count 64 is taken, not compared with the maximum",
         [](vesk_configuration& s) {
             // The initial count is checked only against its own upper bound of 64, so here it may
             // exceed a maximum thread count of 4.
             s.initialThreadCount = 64;
             s.maximumThreadCount = 4;
         },
         [](const vesk_configuration& c) { EXPECT_EQ(c.initialThreadCount, 64u); }},
        {"initial count 65 gives 8", [](vesk_configuration& s) { s.initialThreadCount = 65; },
         [](const vesk_configuration& c) { EXPECT_EQ(c.initialThreadCount, 8u); }},
        {"time-outs and stack flags are copied as they are",
         [](vesk_configuration& s) {
             // These four fields pass through without range checks, so 7 and -3 survive, and a
             // resource time-out of 0 is not replaced by 86400.
             s.defaultTimeout = 7;
             s.defaultTimeoutResource = 0;
             s.useNSURLSession = 7;
             s.disableLogs = -3;
         },
         [](const vesk_configuration& c) {
             EXPECT_EQ(c.defaultTimeout, 7u);
             EXPECT_EQ(c.defaultTimeoutResource, 0u);
             EXPECT_EQ(c.useNSURLSession, 7);
             EXPECT_EQ(c.disableLogs, -3);
         }},
        {"the client name is never taken over", [](vesk_configuration& s) { s.clientName = "someone else"; },
         [](const vesk_configuration& c) { EXPECT_STREQ(c.clientName, "fennoway"); }},
        {"an empty base directory gives null", [](vesk_configuration& s) { s.baseDirectory = ""; },
         [](const vesk_configuration& c) { EXPECT_EQ(c.baseDirectory, nullptr); }},
    };
    // Each row starts from a fresh source, so one row's changes never reach the next, and
    // SCOPED_TRACE tags any failure with the row's name.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        vesk_configuration source = defaults();
        row.change(source);
        vesk_configuration copy = VESKUtils::configInit(&source);
        row.check(copy);
        // The copy is cleaned because configInit may have allocated its base directory. The source
        // came from defaults() with a null directory and needs no clean.
        VESKUtils::configClean(&copy);
    }
}

TEST(VeskConfigurationTest, BaseDirectoryIsCopiedAndOutlivesTheCallersText) {
    std::string text = "/var/tmp/engine";
    vesk_configuration source = defaults();
    source.baseDirectory = text.c_str();
    vesk_configuration copy = VESKUtils::configInit(&source);
    ASSERT_NE(copy.baseDirectory, nullptr);
    // A different address shows the copy owns its own buffer instead of pointing into the caller's
    // string.
    EXPECT_NE(copy.baseDirectory, text.c_str());
    // Overwriting, clearing and shrinking the caller's string alters or frees its old buffer. The
    // copy still reads the original path only because it holds a separate duplicate.
    text.assign(text.size(), 'x');
    text.clear();
    text.shrink_to_fit();
    EXPECT_STREQ(copy.baseDirectory, "/var/tmp/engine");
    VESKUtils::configClean(&copy);
    // configClean frees the directory and sets the pointer to null, which is why the second clean
    // below finds nothing to free.
    EXPECT_EQ(copy.baseDirectory, nullptr);
    VESKUtils::configClean(&copy);  // a second clean does nothing
    // A null configuration pointer is accepted and ignored.
    VESKUtils::configClean(nullptr);
}

TEST(VeskConfigurationTest, ChunkedTypesFollowTheConfigurationOnlyForTypeZero) {
    vesk_configuration on = defaults();
    on.chunkedUpload = 1;
    on.chunkedDownload = 1;
    vesk_configuration off = defaults();
    off.chunkedUpload = 0;
    off.chunkedDownload = 0;
    const struct {
        const char* name;
        int32_t type;
        const vesk_configuration* configuration;
        bool chunked;
    } rows[] = {
        {"type 2 is always chunked", 2, &off, true},
        {"type 2 without a configuration", 2, nullptr, true},
        {"type 0 follows an on flag", 0, &on, true},
        {"type 0 follows an off flag", 0, &off, false},
        {"type 0 without a configuration", 0, nullptr, false},
        {"type 1 never", 1, &on, false},
        {"type 3 never", 3, &on, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Plain ints are cast so the rows can list types 0 to 3 directly, including 3, for which
        // no enumerator name is used here.
        const auto type = static_cast<vesk_transfer_type>(row.type);
        // Both predicates must agree on every row because on and off set both flags alike. Type 2
        // is chunked even without a configuration, type 0 needs a configuration whose flag is set,
        // and types 1 and 3 never are.
        EXPECT_EQ(VESKUtils::isChunkedUploadType(type, row.configuration), row.chunked);
        EXPECT_EQ(VESKUtils::isChunkedDownloadType(type, row.configuration), row.chunked);
    }
    vesk_configuration mixed = defaults();
    mixed.chunkedUpload = 0;
    // Setting the two flags differently shows that each predicate reads only its own flag, and
    // that the download flag is tested as non-zero rather than equal to 1.
    mixed.chunkedDownload = 5;  // a value the engine's copy never holds, read as non-zero
    EXPECT_FALSE(VESKUtils::isChunkedUploadType(VESK_TRANSFER_TYPE_DEFAULT, &mixed));
    EXPECT_TRUE(VESKUtils::isChunkedDownloadType(VESK_TRANSFER_TYPE_DEFAULT, &mixed));
}

}  // namespace
