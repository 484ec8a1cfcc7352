/*
 * Tests the allow-list: parsing single entries, building a list from texts, matching a host and
 * port, and adding entries at run time. The parse test is table-driven: each case gives a text and
 * either the expected host and ports or an empty host plus the expected error suffix. The full
 * error text is rebuilt from the text as given, which checks that errors quote the untrimmed
 * input. The list tests use only create, allows and add, and observe run-time entries through
 * dynamic_size.
 */
#include "egress_proxy/allow.h"

#include <gtest/gtest.h>

namespace orvanti::egress {
namespace {

TEST(ParseAllowEntry, Table) {
  using Ports = std::vector<std::uint16_t>;
  struct Case {
    std::string text;
    std::string host;  // empty: refused
    Ports ports;
    std::string error;
  };
  const std::string expected = ": expected host or host:port";
  const std::string range = ": port out of range";
  // Among accepted texts, "h:0443" shows leading zeros read as decimal, the blanks around "a.b"
  // are Unicode spaces that trimming removes, and "::1" splits at its last colon into host ":" and
  // port 1. Among refusals, "[::1]:443" fails because no port may follow a leading bracket, and a
  // non-ASCII letter fails the host-character test.
  const Case cases[] = {
      {"Example.COM", "example.com", {443, 80}, ""},
      {"  example.com:8443\t", "example.com", {8443}, ""},
      {"\xe3\x80\x80" "a.b\xc2\xa0", "a.b", {443, 80}, ""},
      {"h:0443", "h", {443}, ""},
      {"[example.com]", "example.com", {443, 80}, ""},
      {"::1", ":", {1}, ""},
      {"::1:443", "::1", {443}, ""},
      {"a:b:443", "a:b", {443}, ""},
      {"host_name", "host_name", {443, 80}, ""},
      {"1.2.3.4", "1.2.3.4", {443, 80}, ""},
      {"h:0", "", {}, range},
      {"h:65536", "", {}, range},
      {"h:99999999999999999999", "", {}, range},
      {":0", "", {}, range},  // the port text is judged before the empty host
      {"h:+443", "", {}, expected},
      {"h:44x", "", {}, expected},
      {"h:", "", {}, expected},
      {":443", "", {}, expected},
      {"[]", "", {}, expected},
      {"[::1]:443", "", {}, expected},
      {"*.example.com", "", {}, expected},
      {"a b", "", {}, expected},
      {"b\xc3\xa4r.de", "", {}, expected},
      {"a/b", "", {}, expected},
      {"", "", {}, expected},
      {" \t ", "", {}, expected},
  };
  for (const Case& c : cases) {
    Expected<AllowEntry> entry = parse_allow_entry(c.text);
    if (c.host.empty()) {
      ASSERT_FALSE(entry) << c.text;
      // Rebuilds quoted()'s output only as far as these cases need it: surrounding double quotes,
      // tabs written as \t, and every other byte copied.
      EXPECT_EQ(entry.error(), "invalid allow entry " + [&] {
        // The text is shown as given, spaces and all.
        std::string shown = "\"";
        for (char ch : c.text) shown += ch == '\t' ? std::string("\\t") : std::string(1, ch);
        return shown + "\"";
      }() + c.error) << c.text;
    } else {
      ASSERT_TRUE(entry) << c.text << ": " << entry.error();
      EXPECT_EQ(entry->host, c.host) << c.text;
      EXPECT_EQ(entry->ports, c.ports) << c.text;
    }
  }
}

TEST(AllowList, CreateRefusesEmptyListAndFirstBadText) {
  Expected<AllowList> empty = AllowList::create({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(),
            "allow-list is empty: an egress proxy with no entries is either a mistake or should "
            "not be run at all");
  Expected<AllowList> blank = AllowList::create({""});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), "invalid allow entry \"\": expected host or host:port");
  // Entries are parsed in order and the first failure is returned, so "worse x" is never reached
  // and the error names "bad:0".
  Expected<AllowList> second = AllowList::create({"ok", "bad:0", "worse x"});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "invalid allow entry \"bad:0\": port out of range");
}

TEST(AllowList, MatchesExactHostAndPortOnly) {
  Expected<AllowList> list = AllowList::create({"Example.COM", "api.test:8443", "::1:443"});
  ASSERT_TRUE(list);
  struct Case {
    const char* host;
    std::uint16_t port;
    bool allowed;
  };
  // Only exact hosts match, after folding case: there is no suffix match for sub.example.com, and
  // the candidate keeps its brackets, so "[::1]" fails where "::1" passes.
  for (const Case& c : {Case{"example.com", 443, true}, {"EXAMPLE.com", 80, true},
                        {"example.com", 8443, false}, {"sub.example.com", 443, false},
                        {"api.test", 8443, true}, {"api.test", 443, false},
                        {"::1", 443, true}, {"[::1]", 443, false}, {"127.0.0.1", 443, false}}) {
    EXPECT_EQ(list->allows(c.host, c.port), c.allowed) << c.host << ":" << c.port;
  }
}

TEST(AllowList, AddsAtRunTimeWithoutDuplicates) {
  Expected<AllowList> list = AllowList::create({"example.com"});
  ASSERT_TRUE(list);
  EXPECT_FALSE(list->allows("new.test", 9000));
  Expected<AllowEntry> added = list->add("New.Test:9000");
  ASSERT_TRUE(added);
  EXPECT_EQ(added->host, "new.test");
  EXPECT_TRUE(list->allows("new.test", 9000));
  ASSERT_TRUE(list->add("new.test:9000"));
  ASSERT_TRUE(list->add("example.com"));      // equal to a static entry: still added
  ASSERT_TRUE(list->add("example.com:443"));  // not equal to example.com's [443, 80]
  // Three run-time entries: new.test:9000 once although it was added twice, example.com with [443,
  // 80], and example.com:443 with [443].
  EXPECT_EQ(list->dynamic_size(), 3u);
  Expected<AllowEntry> refused = list->add("a b");
  ASSERT_FALSE(refused);
  EXPECT_EQ(list->dynamic_size(), 3u);
}

}  // namespace
}  // namespace orvanti::egress
