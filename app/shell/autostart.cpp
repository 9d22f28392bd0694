/*
 * Renders and writes the desktop entry that starts the hub at logon, and recognises the flag that
 * entry passes. enable_autostart makes the folder, turns the program into its launch path, renders
 * the text and replaces the file. The flag put on the Exec line is the same constant
 * has_minimized_flag compares with, so both ends stay in step. No state is kept: environment and
 * install layout are consulted again on each call.
 */
#include "app/shell/autostart.hpp"

#include "core/platform/dirs.hpp"
#include "core/platform/fs.hpp"
#include "core/update/install.hpp"

namespace hub::shell {
namespace {

// A quoted argument: inside double quotes, '"', '`', '$' and '\' take a backslash; then the
// string escape of the key file doubles every backslash; '%' is a field code unless doubled.
std::string quote_exec_argument(std::string_view arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  // This pass runs over the finished quoted text, so backslashes added above are doubled too: $
  // becomes \$ and then \\$, while a literal backslash ends up as four.
  std::string out;
  for (char c : quoted) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '%') {
      out += "%%";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::filesystem::path autostart_dir() {
  // An empty or relative value counts as unset.
  if (auto xdg = platform::env_text("XDG_CONFIG_HOME");
      xdg && !xdg->empty() && xdg->front() == '/') {
    return std::filesystem::path(*xdg) / "autostart";
  }
  return platform::home_dir() / ".config" / "autostart";
}

std::string autostart_exec_line(const std::filesystem::path& program) {
  return quote_exec_argument(program.string()) + " " + std::string(kMinimizedArg);
}

std::filesystem::path launch_program(const std::filesystem::path& exe) {
  auto layout = update::find_install_layout(exe);
  if (!layout) return exe;
  return layout->root / "current" / exe.filename();
}

std::string autostart_entry(const std::filesystem::path& program, std::string_view name) {
  std::string out = "[Desktop Entry]\nType=Application\nVersion=1.0\nName=";
  // A newline would end the Name line and turn the rest of the name into further lines of the
  // entry.
  for (char c : name) out += (c == '\n' ? ' ' : c);
  out += "\nExec=" + autostart_exec_line(program) + "\n";
  out += "Terminal=false\nNoDisplay=false\nHidden=false\nX-GNOME-Autostart-enabled=true\n";
  return out;
}

std::expected<void, std::string> enable_autostart(std::string_view identifier,
                                                  std::string_view name,
                                                  const std::filesystem::path& program) {
  const auto dir = autostart_dir();
  if (auto made = platform::create_private_directories(dir); !made)
    return std::unexpected(made.error());
  const auto file = dir / (std::string(identifier) + ".desktop");
  return platform::write_file_atomic(file, autostart_entry(launch_program(program), name), 0644);
}

bool has_minimized_flag(int argc, const char* const* argv) {
  for (int i = 0; i < argc; ++i) {
    // The null test comes first because a string_view cannot be built from a null pointer.
    if (argv[i] != nullptr && std::string_view(argv[i]) == kMinimizedArg) return true;
  }
  return false;
}

}  // namespace hub::shell
