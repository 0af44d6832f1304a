// Installation roots: the default root, a root on another drive tied by its markers, and the
// small marker reader.
#include <gtest/gtest.h>

#include <fstream>

#include "common/error.h"
#include "installation/roots.h"
#include "platform/fs.h"
#include "tests/entry/entry_fixture.h"
#include "tests/support/error_text.h"
#include "tests/support/fifo_watch.h"

namespace torvel::entry_test {
namespace {

// Thirty-two lower-case hex digits, the form a drive marker carries after its letter and colon.
// The tables below spoil one property of it at a time.
const std::string kId = "0123456789abcdef0123456789abcdef";

// Creates the missing parent folders and replaces earlier contents, so a test can write the same
// path repeatedly. Binary mode keeps line ends byte for byte, and the temporary stream closes at
// the end of its statement, so the bytes are in the file before the next line runs.
void write(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

using testkit::error_of;

class Roots : public EntryTest {
 protected:
  // The default root is made on disk while D gets no Programs folder, which lets a test tell
  // whether the code under test created one. Drive D must be added before its root can be looked
  // up, as the lookup's result is dereferenced unchecked.
  void SetUp() override {
    EntryTest::SetUp();
    default_root = local_app_data / "Programs" / "QEL Torvel";
    fs::create_directories(default_root);
    add_drive('D', platform::DriveType::Fixed, "NTFS");
    drive_d = platform::drive('D')->root;
  }
  fs::path default_root;
  fs::path drive_d;
};

TEST_F(Roots, DriveRootTable) {
  add_drive('E', platform::DriveType::Removable, "NTFS");
  add_drive('F', platform::DriveType::Remote, "NTFS");
  add_drive('G', platform::DriveType::Fixed, "FAT32");
  add_drive('H', platform::DriveType::Fixed, "ReFS");
  add_drive('I', platform::DriveType::Fixed, "ntfs");
  add_drive('J', platform::DriveType::CdRom, "CDFS");
  struct Case {
    char letter;
    std::string error;
  };
  const Case cases[] = {
      {'D', ""}, {'c', "drive"}, {'1', "drive"}, {':', "drive"}, {'E', "drive unavailable"},
      {'F', "drive unavailable"}, {'J', "drive unavailable"}, {'Z', "drive unavailable"},
      {'G', "requires NTFS"}, {'H', "requires NTFS"}, {'I', "requires NTFS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(1, c.letter));
    if (c.error.empty()) {
      EXPECT_EQ(installation::drive_install_root(c.letter), drive_d / "Programs" / "QEL Torvel");
    } else {
      EXPECT_EQ(error_of([&] { installation::drive_install_root(c.letter); }), c.error);
    }
  }
  EXPECT_FALSE(fs::exists(drive_d / "Programs")) << "forming a drive root creates nothing";
}

// Each of the two folders below the drive is tried as a junction. The first junction is replaced
// by a real Programs folder, so the second refusal can only come from the last folder.
TEST_F(Roots, DriveRootRefusesLinksOnTheWay) {
  fs::path elsewhere = platform.folder("elsewhere");
  platform::create_junction(drive_d / "Programs", elsewhere);
  EXPECT_EQ(error_of([] { installation::drive_install_root('D'); }), "unexpected link");
  platform::remove_junction(drive_d / "Programs");
  fs::create_directories(drive_d / "Programs");
  platform::create_junction(drive_d / "Programs" / "QEL Torvel", elsewhere);
  EXPECT_EQ(error_of([] { installation::drive_install_root('D'); }), "unexpected link");
}

TEST_F(Roots, ResolveTable) {
  struct Case {
    std::string name;
    std::optional<std::string> drive_marker;  // install-drive.txt in the default root
    std::optional<std::string> id_marker;     // install-id.txt in D's drive root
    std::string error;                        // "" resolves to D's root ("default" to the default root)
  };
  // Most bad markers differ from the valid 34 characters in one way. "short" has 33, while
  // "leading space" drops a digit to keep 34, so a length check alone would let it through. The id
  // is always written on D, so the E, G and Y rows would report a missing receipt if the drive
  // were not checked before the id is read.
  const Case cases[] = {
      {"no marker", std::nullopt, std::nullopt, "default"},
      {"no marker, stray id", std::nullopt, kId, "default"},
      {"valid", "D:" + kId, kId, ""},
      {"trailing CR LF", "D:" + kId + "\r\n", kId, "invalid drive"},
      {"lower-case letter", "d:" + kId, kId, "invalid drive"},
      {"upper-case hex", "D:" + std::string("0123456789ABCDEF0123456789abcdef"), kId, "invalid drive"},
      {"short", "D:" + kId.substr(1), kId, "invalid drive"},
      {"no colon", "D;" + kId, kId, "invalid drive"},
      {"empty", "", kId, "invalid drive"},
      {"leading space", " D:" + kId.substr(1), kId, "invalid drive"},
      {"oversized", std::string(257, 'D'), kId, "missing or oversized receipt"},
      {"id missing", "D:" + kId, std::nullopt, "missing or oversized receipt"},
      {"id differs", "D:" + kId, "f123456789abcdef0123456789abcdef", "drive changed"},
      {"id with line end", "D:" + kId, kId + "\n", "drive changed"},
      {"id empty", "D:" + kId, "", "drive changed"},
      {"drive not fixed", "E:" + kId, kId, "drive unavailable"},
      {"drive not NTFS", "G:" + kId, kId, "requires NTFS"},
      {"no such drive", "Y:" + kId, kId, "drive unavailable"},
  };
  add_drive('E', platform::DriveType::Removable, "NTFS");
  add_drive('G', platform::DriveType::Fixed, "FAT32");
  fs::path drive_root = drive_d / "Programs" / "QEL Torvel";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous row left; without this a row with no marker would resolve through
    // an old one. Removing an absent path is not an error.
    fs::remove(default_root / "install-drive.txt");
    fs::remove_all(drive_d / "Programs");
    // An absent optional leaves no file, while an empty string writes an empty one. The two
    // differ: no marker means the default root, an empty marker is an invalid drive.
    if (c.drive_marker) write(default_root / "install-drive.txt", *c.drive_marker);
    if (c.id_marker) write(drive_root / "install-id.txt", *c.id_marker);
    // "default" is a keyword of the table, not an error text, so it is tested before the error
    // branch.
    if (c.error == "default") {
      EXPECT_EQ(installation::resolve_install_root(default_root), default_root);
    } else if (c.error.empty()) {
      EXPECT_EQ(installation::resolve_install_root(default_root), drive_root);
    } else {
      EXPECT_EQ(error_of([&] { installation::resolve_install_root(default_root); }), c.error);
    }
  }
}

TEST_F(Roots, ResolveRefusesLinkedMarkersAndRoots) {
  fs::path elsewhere = platform.folder("elsewhere");
  // The link's target holds a valid marker, so the refusal is due to the link and not to the
  // contents.
  write(elsewhere / "install-drive.txt", "D:" + kId);
  fs::path default_marker = default_root / "install-drive.txt";
  fs::create_symlink(elsewhere / "install-drive.txt", default_marker);
  EXPECT_EQ(error_of([&] { installation::resolve_install_root(default_root); }), "unexpected link");
  // The link has to go before the next write, which would otherwise follow it and change the file
  // in the other folder.
  fs::remove(default_marker);

  write(default_marker, "D:" + kId);
  write(elsewhere / "QEL Torvel" / "install-id.txt", kId);
  fs::create_directories(drive_d / "Programs");
  platform::create_junction(drive_d / "Programs" / "QEL Torvel", elsewhere / "QEL Torvel");
  EXPECT_EQ(error_of([&] { installation::resolve_install_root(default_root); }), "unexpected link");
  platform::remove_junction(drive_d / "Programs" / "QEL Torvel");

  // A real folder now stands where the junction was, leaving the id file as the only link on the
  // way.
  fs::create_directories(drive_d / "Programs" / "QEL Torvel");
  fs::create_symlink(elsewhere / "QEL Torvel" / "install-id.txt", drive_d / "Programs" / "QEL Torvel" / "install-id.txt");
  EXPECT_EQ(error_of([&] { installation::resolve_install_root(default_root); }), "unexpected link");
}

TEST_F(Roots, ReceiptTextLimitAndDecoding) {
  fs::path receipt = platform.folder("r") / "receipt.txt";
  write(receipt, std::string(256, 'a'));
  EXPECT_EQ(installation::read_receipt_text(receipt), std::string(256, 'a'));
  write(receipt, std::string(257, 'a'));
  EXPECT_EQ(error_of([&] { installation::read_receipt_text(receipt); }), "missing or oversized receipt");
  // The literal is split because a hex escape takes in every hex digit after it, and 4 is one. The
  // invalid byte FF is read as U+FFFD, the bytes EF BF BD, instead of failing the read.
  write(receipt, "0.7\xff" "4");
  EXPECT_EQ(installation::read_receipt_text(receipt), "0.7\xef\xbf\xbd" "4");
  // Empty is a valid text here; only a missing file or one above 256 bytes is refused.
  write(receipt, "");
  EXPECT_EQ(installation::read_receipt_text(receipt), "");
  EXPECT_EQ(error_of([&] { installation::read_receipt_text(receipt.parent_path() / "absent.txt"); }),
            "missing or oversized receipt");
  EXPECT_EQ(error_of([&] { installation::read_receipt_text(receipt.parent_path() / "no" / "such.txt"); }),
            "missing or oversized receipt");
}

TEST_F(Roots, StateFilesAreReadWithABound) {
  EXPECT_EQ(installation::read_limits().state_file, std::size_t{1} << 20);
  fs::path file = platform.folder("r") / "state.txt";
  {
    // With a bound of 8, eight bytes pass and nine are refused, so the bound itself is allowed.
    installation::ScopedReadLimits small({.state_file = 8});
    write(file, "12345678");
    EXPECT_EQ(installation::read_state_file(file), "12345678");
    write(file, "123456789");
    EXPECT_EQ(error_of([&] { installation::read_state_file(file); }), "oversized file");
  }
  // A file that says 8 GB (sparse): only a byte past the bound is read, at once.
  write(file, "0.7.4");
  fs::resize_file(file, 8ull << 30);
  EXPECT_EQ(error_of([&] { installation::read_state_file(file); }), "oversized file");
  // Here too much content gives an empty optional, not an error. A bound of 0 still accepts an
  // empty file, as the last of these calls shows.
  EXPECT_EQ(installation::read_at_most(file, 16), std::nullopt);
  EXPECT_EQ(installation::read_at_most(file, 0), std::nullopt);
  write(file, "");
  EXPECT_EQ(installation::read_at_most(file, 0), "");
  EXPECT_EQ(error_of([&] { installation::read_state_file(file.parent_path() / "absent.txt"); }),
            "no such file or directory (os error 2)");
}

// A FIFO where a marker belongs is refused like a link, by the built program too, which would
// otherwise wait for a writer forever while it holds the setup lock.
TEST_F(Roots, AFifoAsAMarkerIsAnUnexpectedLinkAndNeverOpened) {
  const fs::path drive_root = drive_d / "Programs" / "QEL Torvel";
  struct Case {
    std::string name;
    fs::path fifo;
    std::optional<std::string> drive_marker;
  };
  // The second row needs a valid drive marker, or resolving would stop at the default root and
  // never reach the id file.
  const Case cases[] = {
      {"install-drive.txt", default_root / "install-drive.txt", std::nullopt},
      {"install-id.txt", drive_root / "install-id.txt", "D:" + kId},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A FIFO still at this path would make the write below wait for a reader.
    fs::remove_all(default_root / "install-drive.txt");
    fs::remove_all(drive_d / "Programs");
    fs::create_directories(drive_root);
    if (c.drive_marker) write(default_root / "install-drive.txt", *c.drive_marker);
    testkit::FifoWatch fifo(c.fifo);
    EXPECT_EQ(error_of([&] { installation::resolve_install_root(default_root); }), "unexpected link");
    auto result = run_setup({"--automatic"});
    EXPECT_EQ(result.status.code, 1u);
    EXPECT_EQ(result.err, "unexpected link\n");
    // Asked last, so it covers both the call in this process and the built program.
    EXPECT_FALSE(fifo.opened_for_reading());
  }
}

TEST_F(Roots, KnownFoldersAndSystemCommands) {
  EXPECT_EQ(installation::known_folder_path(platform::KnownFolder::LocalAppData), local_app_data);
  platform::remove_known_folder(platform::KnownFolder::Documents);
  EXPECT_EQ(error_of([] { installation::known_folder_path(platform::KnownFolder::Documents); }), "profile unavailable");

  auto ps = installation::powershell_command();
  EXPECT_EQ(ps.program, platform::system_folder() / "WindowsPowerShell" / "v1.0" / "powershell.exe");
  EXPECT_EQ(ps.args, (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command"}));
  EXPECT_TRUE(ps.no_console_window);
  // An assertion that ends the test, because at() on the next line throws when the key is absent.
  // The key must be present with an empty optional as its value.
  ASSERT_TRUE(ps.env_changes.contains("PSModulePath"));
  EXPECT_EQ(ps.env_changes.at("PSModulePath"), std::nullopt);
  EXPECT_EQ(ps.env_changes.size(), 1u);

  auto reg = installation::system_command("reg.exe");
  EXPECT_EQ(reg.program, platform::system_folder() / "reg.exe");
  EXPECT_TRUE(reg.args.empty());
}

}  // namespace
}  // namespace torvel::entry_test
