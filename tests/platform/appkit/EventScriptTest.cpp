/*
 * Checks EventScript's splitting of a line into words, and its parsing of a script into launch
 * files, timed events and rejected lines. words follows shell quoting and returns nullopt for a
 * line it cannot read, which differs from an empty list. parse copies each rejected line verbatim
 * into errors and makes no event from it.
 */
#include "platform/appkit/EventScript.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(EventScriptTest, WordsAreSplitTheWayAShellSplitsThem) {
    struct Case {
        const char* name;
        std::string line;
        std::optional<std::vector<std::string>> words;
    };
    // Single quotes keep backslashes, dollars and double quotes literally, while inside double
    // quotes a backslash escapes a quote. Quoted pieces next to plain text join into one word, and
    // '#' starts a comment only at the start of a word.
    const Case cases[] = {
        {"empty", "", std::vector<std::string>{}},
        {"blanks only", "  \t ", std::vector<std::string>{}},
        {"plain", "at 0.3 open /a b", std::vector<std::string>{"at", "0.3", "open", "/a", "b"}},
        {"single quotes keep everything", "url 'a \"b\" $c \\d'", std::vector<std::string>{"url", "a \"b\" $c \\d"}},
        {"double quotes with escapes", "url \"a \\\"b\\\" c\"", std::vector<std::string>{"url", "a \"b\" c"}},
        {"backslash blank", "open /my\\ file", std::vector<std::string>{"open", "/my file"}},
        {"quotes join a word", "x'a b'c", std::vector<std::string>{"xa bc"}},
        {"empty quoted word", "open ''", std::vector<std::string>{"open", ""}},
        {"comment", "quit # later", std::vector<std::string>{"quit"}},
        {"hash inside a word", "url a#b", std::vector<std::string>{"url", "a#b"}},
        {"unterminated quote", "url 'abc", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(EventScript::words(c.line), c.words);
    }
}

TEST(EventScriptTest, TimesOutsideWhatTheRunLoopsClockHoldsAreUnreadable) {
    struct Case {
        const char* time;
        bool readable;
    };
    // Times up to 1000000000 are accepted, "-0" included. Anything larger, infinite, NaN, or a hex
    // float such as 0x1p80 rejects the whole line.
    const Case cases[] = {
        {"0", true},           {"-0", true},          {"1000000000", true},  // the latest time
        {"1000000001", false}, {"9223372036", false}, {"1e400", false},     {"inf", false},
        {"-inf", false},       {"nan", false},        {"-nan", false},      {"0x1p80", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.time);
        const std::string line = std::string("at ") + c.time + " quit";
        EventScript::Parsed p = EventScript::parse(line);
        EXPECT_EQ(p.events.size(), c.readable ? 1u : 0u);
        EXPECT_EQ(p.errors, c.readable ? std::vector<std::string>{} : std::vector<std::string>{line});
    }
}

TEST(EventScriptTest, ScriptLinesBecomeLaunchFilesAndTimedEvents) {
    // "at 2 open" is kept with no arguments, and a bare "launch-open" adds nothing yet is not an
    // error. A negative or non-numeric time, an unknown kind and a missing kind are errors.
    EventScript::Parsed p = EventScript::parse(
        "# a run\n"
        "launch-open /a.tscat '/b c.jpg'\n"
        "at 0.3 open /x.tscat\n"
        "at 0 url tessaline://x?y=1\n"
        "at 1 quit\n"
        "at 2 open\n"
        "at -1 quit\n"
        "at soon quit\n"
        "at 1 explode\n"
        "at 1\n"
        "launch-open\n");
    EXPECT_EQ(p.launchFiles, (std::vector<std::string>{"/a.tscat", "/b c.jpg"}));
    // Events keep script order, not time order: the event at 0.3 comes before the one at 0.
    ASSERT_EQ(p.events.size(), 4u);
    EXPECT_EQ(p.events[0].at, 0.3);
    EXPECT_EQ(p.events[0].kind, "open");
    EXPECT_EQ(p.events[0].arguments, std::vector<std::string>{"/x.tscat"});
    EXPECT_EQ(p.events[1].kind, "url");
    EXPECT_EQ(p.events[1].arguments, std::vector<std::string>{"tessaline://x?y=1"});
    EXPECT_EQ(p.events[2].kind, "quit");
    EXPECT_EQ(p.events[3].kind, "open");
    EXPECT_TRUE(p.events[3].arguments.empty());
    EXPECT_EQ(p.errors, (std::vector<std::string>{"at -1 quit", "at soon quit", "at 1 explode", "at 1"}));
}

TEST(EventScriptTest, MenuChoicesNameTheirItemByTitlesOrByAction) {
    // A menu event names its item by a path of titles, with the quoted title kept as one word. A
    // menu event with no titles is still accepted.
    EventScript::Parsed p = EventScript::parse("at 0.1 menu File 'Page Setup…'\nat 0.2 action copy:\nat 0.3 menu\n");
    ASSERT_EQ(p.events.size(), 3u);
    EXPECT_EQ(p.events[0].kind, "menu");
    EXPECT_EQ(p.events[0].arguments, (std::vector<std::string>{"File", "Page Setup…"}));
    EXPECT_EQ(p.events[1].kind, "action");
    EXPECT_EQ(p.events[2].kind, "menu");
    EXPECT_TRUE(p.events[2].arguments.empty());
    EXPECT_TRUE(p.errors.empty());
}

}  // namespace
}  // namespace platform
