/*
 * Checks the listing of saved sessions, the index that spares reading them again, and the export
 * of a conversation to a text file. Session files get fixed modification times, because the
 * listing sorts by them and compares them with the index to decide whether a stored count still
 * holds. An export goes through two steps: resolve_export_path picks the path from a request or
 * the first user text, and write_export then writes there or refuses. The link tests hold both
 * halves to the given folder: a listing skips a file that leads out of it, and an export to one
 * fails.
 */
#include "repl/session_commands.hpp"

#include <sys/stat.h>
#include <utime.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/files.hpp"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using runtime::ConversationMessage;

struct SessionsDir : ::testing::Test {
  void SetUp() override { dir = temp.path(); }
  support::TempDir temp = *support::TempDir::create("sessions-test");
  fs::path dir;

  // The time is set last because saving the file would set it to the present.
  void write_session(const std::string& id, std::size_t messages, time_t mtime) {
    runtime::Session session;
    for (std::size_t i = 0; i < messages; ++i) session.messages.push_back(ConversationMessage::user_text("hi"));
    // A fatal check ends only this helper and not the test that called it. It also needs a
    // function returning void, which is why the helper gives nothing back.
    ASSERT_TRUE(session.save_to_path(dir / (id + ".json")));
    set_mtime(dir / (id + ".json"), mtime);
  }
  static void set_mtime(const fs::path& path, time_t mtime) {
    // Sets access and modification time alike, in whole seconds, the unit the index stores.
    struct utimbuf times {mtime, mtime};
    ASSERT_EQ(::utime(path.c_str(), &times), 0);
  }
  std::string index_text() { return support::read_file(dir / "index.json").value().value_or("<none>"); }
  // Opens the folder afresh for each listing and moves the handle out to the caller.
  support::Beneath folder() const {
    auto opened = support::Beneath::open(dir);
    EXPECT_TRUE(opened) << opened.error().message;
    return std::move(*opened);
  }
};

TEST_F(SessionsDir, EmptyDirectoryListing) {
  auto sessions = list_managed_sessions(folder());
  ASSERT_TRUE(sessions);
  EXPECT_EQ(render_session_list(dir, *sessions, "x"),
            "Sessions\n  Directory         " + dir.string() + "\n  No managed sessions saved yet.\n");
}

// A file that cannot be parsed is still listed, with a count of 0, so the user can see that it is
// there. The usage log, a name ending in `.JSON` and a text file are left out. By time the order
// is 2000, 1500, 1000.
TEST_F(SessionsDir, ListsNewestFirstAndSkipsSideFiles) {
  write_session("session-old", 2, 1000);
  write_session("session-new", 3, 2000);
  std::ofstream(dir / "broken.json") << "{not json";
  set_mtime(dir / "broken.json", 1500);
  std::ofstream(dir / "usage.json") << "{}";
  std::ofstream(dir / "other.JSON") << "{}";
  std::ofstream(dir / "notes.txt") << "x";

  auto sessions = list_managed_sessions(folder());
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 3u);
  EXPECT_EQ((*sessions)[0].id, "session-new");
  EXPECT_EQ((*sessions)[1].id, "broken");
  EXPECT_EQ((*sessions)[1].message_count, 0u);
  EXPECT_EQ((*sessions)[2].message_count, 2u);

  const auto text = render_session_list(dir, *sessions, "session-new");
  EXPECT_NE(text.find("  session-new          ● current  msgs=3    modified=2000 path=" +
                      (dir / "session-new.json").string() + "\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  broken               ○ saved    msgs=0    modified=1500 path="), std::string::npos) << text;
  // The listing wrote this index itself. Its entries are in identifier order, unlike the listing,
  // which goes by time.
  EXPECT_EQ(index_text(),
            R"({"sessions":{"broken":{"message_count":0,"modified_epoch_secs":1500},)"
            R"("session-new":{"message_count":3,"modified_epoch_secs":2000},)"
            R"("session-old":{"message_count":2,"modified_epoch_secs":1000}}})");
}

TEST_F(SessionsDir, FreshIndexIsTrustedAndLeftUntouched) {
  write_session("s1", 1, 1000);
  ASSERT_TRUE(list_managed_sessions(folder()));
  // A count only the index knows proves the file was not loaded again.
  const std::string planted = R"({"sessions":{"s1":{"message_count":42,"modified_epoch_secs":1000}}})";
  std::ofstream(dir / "index.json") << planted;
  // The index is now far older than the session file, 5 against 1000, and must be used all the
  // same. What counts is the time stored in the entry, not the age of the index.
  set_mtime(dir / "index.json", 5);
  auto sessions = list_managed_sessions(folder());
  ASSERT_TRUE(sessions);
  EXPECT_EQ((*sessions)[0].message_count, 42u);
  // When nothing is stale the index is not written again, so its text stays the same to the byte.
  EXPECT_EQ(index_text(), planted);

  // A changed file time makes the entry stale: the file is read again.
  set_mtime(dir / "s1.json", 3000);
  sessions = list_managed_sessions(folder());
  // The file's time is now 3000 while the entry says 1000, so the count comes from the file, which
  // holds one message and not 42.
  EXPECT_EQ((*sessions)[0].message_count, 1u);
  EXPECT_NE(index_text(), planted);
}

// The listing reads beneath the folder: a session file that links out of it
// is neither counted nor shown.
TEST_F(SessionsDir, AFileLinkingOutOfTheFolderIsNotListed) {
  support::TempDir other = *support::TempDir::create("sessions-test");
  runtime::Session elsewhere;
  elsewhere.messages.push_back(ConversationMessage::user_text("someone else's"));
  // The target is a valid session, so a listing that followed the link would show two entries.
  ASSERT_TRUE(elsewhere.save_to_path(other.path() / "theirs.json"));
  fs::create_symlink(other.path() / "theirs.json", dir / "session-link.json");
  write_session("session-own", 1, 1000);
  auto sessions = list_managed_sessions(folder());
  ASSERT_TRUE(sessions) << sessions.error().message;
  ASSERT_EQ(sessions->size(), 1u);
  EXPECT_EQ((*sessions)[0].id, "session-own");
}

TEST(ExportPath, NameFromRequestOrFirstUserText) {
  struct Case {
    const char* name;
    std::optional<std::string> requested;
    std::vector<ConversationMessage> messages;
    std::string file;
  };
  const fs::path cwd = "/work";
  // Without a request the name comes from the first line of the first user text that is not empty:
  // lower case, other characters turned into single hyphens, at most eight words, so twelve
  // letters stop at h. If nothing is left, it is `conversation`. A requested name gets `.txt`
  // unless it has that extension in any case; `.txt` alone is a hidden name without an extension
  // and so becomes `.txt.txt`.
  const Case cases[] = {
      {"slug", std::nullopt, {ConversationMessage::user_text("Fix the Login bug in auth.rs!\nsecond line")},
       "fix-the-login-bug-in-auth-rs.txt"},
      {"non-ascii only", std::nullopt, {ConversationMessage::user_text("你好")}, "conversation.txt"},
      {"eight words", std::nullopt, {ConversationMessage::user_text("a b c d e f g h i j k l")}, "a-b-c-d-e-f-g-h.txt"},
      {"crlf", std::nullopt, {ConversationMessage::user_text("Hi there\r\nmore")}, "hi-there.txt"},
      {"empty conversation", std::nullopt, {}, "conversation.txt"},
      {"empty first text skipped", std::nullopt,
       {ConversationMessage::user_text(""), ConversationMessage::user_text("Second one")}, "second-one.txt"},
      {"plain name", std::string("notes"), {}, "notes.txt"},
      {"upper-case txt kept", std::string("notes.TXT"), {}, "notes.TXT"},
      {"other extension", std::string("notes.md"), {}, "notes.md.txt"},
      {"hidden name", std::string(".txt"), {}, ".txt.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_export_path(c.requested, c.messages, cwd), cwd / c.file);
  }
  // An absolute request takes the place of the working folder instead of being joined to it.
  EXPECT_EQ(resolve_export_path(std::string("/tmp/x.txt"), {}, cwd), fs::path("/tmp/x.txt"));
}

TEST(ExportText, RendersEveryBlockKind) {
  EXPECT_EQ(render_export_text({}), "# Conversation Export\n");
  EXPECT_EQ(render_export_text({ConversationMessage::user_text("hello")}),
            "# Conversation Export\n\n## 1. user\nhello\n");
  ConversationMessage assistant;
  assistant.role = runtime::MessageRole::Assistant;
  assistant.blocks = {runtime::TextBlock{"line1\nline2"}, runtime::ToolUseBlock{"t1", "bash", R"({"command":"ls"})"},
                      runtime::ImageBlock{"image/png", "QUJD"}};
  // Messages are numbered from 1 with a blank line between them. A tool's input is printed as
  // stored, and the image's `bytes=4` is the length of its stored text.
  EXPECT_EQ(render_export_text({assistant, ConversationMessage::tool_result("t1", "bash", "ok", true)}),
            "# Conversation Export\n\n## 1. assistant\nline1\nline2\n[tool_use id=t1 name=bash] {\"command\":\"ls\"}\n"
            "[image image/png bytes=4]\n\n## 2. tool\n[tool_result id=t1 name=bash error=true] ok\n");
}

TEST(ExportText, WritesTheFile) {
  auto temp = support::TempDir::create("export-test");
  ASSERT_TRUE(temp);
  runtime::Session session;
  session.messages.push_back(ConversationMessage::user_text("hello"));
  const auto path = temp->path() / "notes.txt";
  ASSERT_TRUE(write_export(path, session, temp->path()));
  EXPECT_EQ(support::read_file(path).value().value(), "# Conversation Export\n\n## 1. user\nhello\n");
  // A missing folder is not created; the export fails.
  EXPECT_FALSE(write_export(temp->path() / "no" / "dir.txt", session, temp->path()));
  // Again: the file the user has is written over in place.
  session.messages.push_back(ConversationMessage::user_text("again"));
  ASSERT_TRUE(write_export(path, session, temp->path()));
  EXPECT_NE(support::read_file(path).value().value().find("again"), std::string::npos);
}

// A workspace can plant a link where the transcript will land (the default
// name is the slug of the first line, so it is guessable): the export is
// refused with an error and nothing outside the workspace is written.
TEST(ExportText, ALinkOutOfTheWorkspaceIsRefused) {
  auto temp = support::TempDir::create("export-links");
  ASSERT_TRUE(temp);
  const fs::path ws = temp->path() / "ws";
  const fs::path outside = temp->path() / "outside";
  fs::create_directories(ws);
  fs::create_directories(outside);
  ASSERT_TRUE(support::write_file_atomic(outside / "hi.txt", "the user's own\n"));
  ASSERT_TRUE(support::write_file_atomic(outside / "notes.txt", "the user's own\n"));
  fs::create_symlink(outside / "hi.txt", ws / "hi.txt");
  fs::create_symlink(outside / "notes.txt", ws / "notes.txt");
  // The target does not exist, so a check that looks only at existing files would miss this link,
  // and writing through it would create a file outside.
  fs::create_symlink(outside / "new.txt", ws / "dangling.txt");
  fs::create_directory_symlink(outside, ws / "sub");
  runtime::Session session;
  session.messages.push_back(ConversationMessage::user_text("hi"));

  struct Case {
    const char* name;
    std::optional<std::string> requested;
  };
  // The default name is hi.txt, from the only message, and `notes` becomes notes.txt, so both land
  // on planted links. The fourth goes through a linked folder instead of a linked file, and the
  // last reaches a link by its full path.
  const Case cases[] = {{"default name", std::nullopt},
                        {"named file", std::string("notes")},
                        {"link to a missing file", std::string("dangling.txt")},
                        {"linked folder", std::string("sub/hi.txt")},
                        {"absolute path through the workspace", (ws / "notes.txt").string()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto written = write_export(resolve_export_path(c.requested, session.messages, ws), session, ws);
    ASSERT_FALSE(written);
    // The wording is checked so that a failure for some other reason does not pass as a refusal.
    EXPECT_NE(written.error().message.find("leads out of"), std::string::npos) << written.error().message;
  }
  EXPECT_EQ(support::read_file(outside / "hi.txt").value().value(), "the user's own\n");
  EXPECT_EQ(support::read_file(outside / "notes.txt").value().value(), "the user's own\n");
  // Would exist if the dangling link had been followed.
  EXPECT_FALSE(fs::exists(outside / "new.txt"));
  EXPECT_FALSE(fs::exists(outside / "hi.txt.txt"));

  // A folder the user names outside the workspace is the user's choice.
  const fs::path chosen = outside / "chosen.txt";
  // The same call that refused the links accepts this path, because it never enters the workspace.
  // Only paths that go through the workspace are held to it.
  ASSERT_TRUE(write_export(resolve_export_path(chosen.string(), session.messages, ws), session, ws));
  EXPECT_TRUE(fs::exists(chosen));
}

}  // namespace
}  // namespace tarvik
