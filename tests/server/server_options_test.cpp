/*
 * Checks how command-line arguments become server options. The first test runs a table of argument
 * lists through the parser and looks only at acceptance and, for refusals, at a piece of the error
 * text. The second looks at the resulting values, both the defaults and explicitly given ones. Its
 * last call parses once more in the same process, so values left over from the call before would
 * show up there.
 */
#include "server/server_options.h"

#include <gtest/gtest.h>

namespace morvex::server {
namespace {

TEST(ServerOptionsTest, ParsesAndRejects) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    // Compared only when ok is false, which is why accepted rows leave it empty. It need only
    // occur somewhere in the message.
    const char* errorPart;
  };
  const std::vector<Case> cases = {
      {{"--root", "/srv"}, true, ""},
      {{"--root=/srv", "--port=0", "--listen", "::1"}, true, ""},
      {{"--help"}, true, ""},
      {{}, false, "--root"},
      {{"--root"}, false, "needs a value"},
      {{"--root", "/srv", "--port", "65536"}, false, "--port"},
      {{"--root", "/srv", "--port", "21x"}, false, "--port"},
      {{"--root", "/srv", "--idle-timeout", "0"}, false, "--idle-timeout"},
      {{"--root", "/srv", "--descriptor", "../x.ini"}, false, "--descriptor"},
      {{"--root", "/srv", "--bogus", "1"}, false, "unknown option --bogus"},
      {{"--root", "/srv", "--codepage", "cp1251"}, false, "--codepage"},
      {{"--root", "/srv", "--bogus=1"}, false, "unknown option --bogus"},
      {{"--root", "/srv", "-x"}, false, "unknown option -x"},
      {{"--version"}, true, ""},
      {{"-V"}, true, ""},
      {{"-h"}, true, ""},
      // getopt_long: a name may be shortened while it stays unambiguous.
      {{"--ro", "/srv", "--desc", "App.ini"}, true, ""},
      {{"--root", "/srv", "--max", "9"}, false, "unknown option --max"},
      {{"--root", "/srv", "stray"}, false, "unexpected argument \"stray\""},
      {{"--root", "/srv", "--port"}, false, "option --port needs a value"},
  };
  for (const Case& c : cases) {
    // Joined only to name the failing row in the test output; the parser gets the separate
    // arguments.
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    ParseResult r = ParseServerOptions(c.args);
    // A result without options means refusal. On a mismatch the parser's own message is printed.
    EXPECT_EQ(r.options.has_value(), c.ok) << r.error;
    if (!c.ok) {
      EXPECT_NE(r.error.find(c.errorPart), std::string::npos) << r.error;
    }
  }
}

TEST(ServerOptionsTest, DefaultsAndValues) {
  ParseResult d = ParseServerOptions({"--root", "/srv"});
  // Stops here on failure, because the lines below dereference the options.
  ASSERT_TRUE(d.options);
  EXPECT_EQ(d.options->listen, "127.0.0.1");
  EXPECT_EQ(d.options->port, 211);
  EXPECT_TRUE(d.options->descriptor.empty());
  EXPECT_EQ(d.options->codePage, 0);  // UTF-8

  // Mixes the two ways of giving a value, as a separate argument and after an equals sign.
  ParseResult v =
      ParseServerOptions({"--root", "/srv", "--port", "5000", "--descriptor", "App.ini",
                          "--max-connections=3", "--max-block", "4096", "--codepage=1251"});
  ASSERT_TRUE(v.options) << v.error;
  EXPECT_EQ(v.options->port, 5000);
  EXPECT_EQ(v.options->descriptor, "App.ini");
  EXPECT_EQ(v.options->maxConnections, 3);
  EXPECT_EQ(v.options->maxBlock, 4096);
  EXPECT_EQ(v.options->codePage, 1251);

  // Parsing again starts afresh (getopt's state is global).
  ParseResult again = ParseServerOptions({"--root", "/other", "--version"});
  ASSERT_TRUE(again.options) << again.error;
  EXPECT_EQ(again.options->root, "/other");
  EXPECT_TRUE(again.options->version);
  // The call before set the port to 5000, so 211 shows that the default was restored.
  EXPECT_EQ(again.options->port, 211);
  EXPECT_TRUE(ServerVersion().starts_with("morvex-server ")) << ServerVersion();
}

}  // namespace
}  // namespace morvex::server
