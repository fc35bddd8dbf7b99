/*
 * Pins down the application context: identity, the one window, the icon, the bundled page and the
 * granted calls. Each case builds its own context from the fixture's assets, so the cases do not
 * depend on each other. The page is compared with the file on disk and the grants with a fresh
 * `build_authority()`; the other values are literals that have to change together with the
 * configuration.
 */
#include "config/app_context.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fixture_assets.h"

namespace vellumark::config {
namespace {

platform::AppContext context() { return build_app_context(fixture_assets()); }

TEST(AppContext, IdentityAndProductInformation) {
  const platform::AppContext c = context();
  EXPECT_EQ(c.identifier, "com.zonvia.vellumark");
  EXPECT_EQ(c.product.name, "Vellumark");
  EXPECT_EQ(c.product.version, "0.1.0");
  // The three numbers have to agree with the version text above: "0.1.0" gives 0, 1 and 0.
  EXPECT_EQ(c.product.version_major, 0u);
  EXPECT_EQ(c.product.version_minor, 1u);
  EXPECT_EQ(c.product.version_patch, 0u);
  EXPECT_EQ(c.product.authors, "Zonvia Team");
  EXPECT_EQ(c.product.description, "Vellumark by Zonvia Assistant");
  EXPECT_EQ(c.product.package_name, "zonvia-sticky-notes");
}

TEST(AppContext, OneMainWindow) {
  const platform::AppContext c = context();
  // Stops the case here if the list is empty, since the next line takes its first element.
  ASSERT_EQ(c.windows.size(), 1u);
  const platform::WindowDefinition& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.page, "index.html");
  EXPECT_EQ(w.title, "Vellumark");
  EXPECT_EQ(w.width, 800.0);
  EXPECT_EQ(w.height, 600.0);
  // Neither a position nor centering is asked for.
  EXPECT_FALSE(w.x.has_value());
  EXPECT_FALSE(w.y.has_value());
  EXPECT_FALSE(w.center);

  // Every flag as a window opens by default: resizable, framed, shown and focused, files may be
  // dropped; nothing special such as full screen, transparency or hiding from the taskbar.
  const std::pair<const char*, bool> flags[] = {
      {"resizable", w.resizable},
      {"maximizable", w.maximizable},
      {"minimizable", w.minimizable},
      {"closable", w.closable},
      {"decorated", w.decorated},
      {"shadow", w.shadow},
      {"visible", w.visible},
      {"focused", w.focused},
      {"focusable", w.focusable},
      {"drag_drop", w.drag_drop},
      {"!fullscreen", !w.fullscreen},
      {"!maximized", !w.maximized},
      {"!transparent", !w.transparent},
      {"!always_on_top", !w.always_on_top},
      {"!always_on_bottom", !w.always_on_bottom},
      {"!visible_on_all_workspaces", !w.visible_on_all_workspaces},
      {"!skip_taskbar", !w.skip_taskbar},
      {"!content_protected", !w.content_protected},
  };
  // Names with a leading "!" carry the negated flag, so every row has to be true and a failure
  // names the flag that is off.
  for (const auto& [name, holds] : flags) EXPECT_TRUE(holds) << name;
}

TEST(AppContext, DefaultIconIsOpaqueAndStatic) {
  const platform::AppContext c = context();
  EXPECT_EQ(c.default_icon.width, 32);
  EXPECT_EQ(c.default_icon.height, 32);
  // 32 x 32 pixels with 4 bytes each make 4096. The size is checked first because the loop and the
  // colour checks index into the data.
  ASSERT_EQ(c.default_icon.rgba.size(), 4096u);
  // Byte 3 of each pixel is its alpha, so the loop visits 3, 7, 11 and so on; `i / 4` turns the
  // offset back into the pixel's number.
  for (size_t i = 3; i < c.default_icon.rgba.size(); i += 4)
    ASSERT_EQ(c.default_icon.rgba[i], 255) << "pixel " << i / 4;
  // The top-left pixel is the dark ground, #262626.
  EXPECT_EQ(c.default_icon.rgba[0], 0x26);
  EXPECT_EQ(c.default_icon.rgba[1], 0x26);
  EXPECT_EQ(c.default_icon.rgba[2], 0x26);
  // Refers to the program's data in place: two contexts share the pixels.
  EXPECT_EQ(c.default_icon.rgba.data(), context().default_icon.rgba.data());
}

TEST(AppContext, CarriesTheBundleAndTheGrants) {
  const platform::AppContext c = context();
  ASSERT_NE(c.assets, nullptr);
  const std::filesystem::path shell_file = std::filesystem::path(VELLUMARK_FIXTURE_DIST) / "index.html";
  // The string gets the file's exact size before the read fills it. Binary mode keeps line ends as
  // they are, so the bytes can match the bundle's.
  std::string shell(std::filesystem::file_size(shell_file), '\0');
  std::ifstream(shell_file, std::ios::binary).read(shell.data(), static_cast<std::streamsize>(shell.size()));
  EXPECT_EQ(c.assets->get("/index.html"), shell);

  const platform::Authority expected = build_authority();
  // Equal sizes, together with every expected call being found below, mean that no extra call is
  // granted.
  ASSERT_EQ(c.authority.allowed.size(), expected.allowed.size());
  for (const auto& [call, entries] : expected.allowed) {
    const auto found = c.authority.allowed.find(call);
    // Has to stop the case when the call is missing, because the next line reads through `found`.
    ASSERT_NE(found, c.authority.allowed.end()) << call;
    // Compares only how many entries a call has, not what they contain.
    EXPECT_EQ(found->second.size(), entries.size()) << call;
  }
  EXPECT_EQ(c.authority.opener.allow, expected.opener.allow);
}

}  // namespace
}  // namespace vellumark::config
