#include "platform/gl/TextPanel.h"

#include <gtest/gtest.h>

namespace zomirel::platform {
namespace text_panel_test {

// A panel of the application's kind: it counts what reached the widget.
class CountingPanel : public TextPanel {
 public:
  explicit CountingPanel(std::shared_ptr<View> host) : TextPanel(std::move(host)) {}
  void SetText(const std::string& text) override {
    TextPanel::SetText(text);
    ++texts;
  }
  int texts = 0;
};

TEST(TextPanelTest, TheInstalledFactoryMakesThePanelsUntilItIsRemoved) {
  auto host = View::CreateOffscreen(View::Kind::kFramebuffer, 100, 50);
  auto headless = TextPanel::Create(host);
  ASSERT_NE(headless, nullptr);
  EXPECT_EQ(headless->host(), host);
  EXPECT_EQ(dynamic_cast<CountingPanel*>(headless.get()), nullptr);

  TextPanel::SetFactory([](const std::shared_ptr<View>& view) { return std::make_unique<CountingPanel>(view); });
  auto made = TextPanel::Create(host);
  auto* counting = dynamic_cast<CountingPanel*>(made.get());
  ASSERT_NE(counting, nullptr);
  made->SetText("a\nb");
  EXPECT_EQ(counting->texts, 1);
  EXPECT_EQ(made->text(), "a\nb");

  // A factory that cannot make one leaves the headless panel in its place.
  TextPanel::SetFactory([](const std::shared_ptr<View>&) { return std::unique_ptr<TextPanel>(); });
  EXPECT_NE(TextPanel::Create(host), nullptr);

  TextPanel::SetFactory(nullptr);
  EXPECT_EQ(dynamic_cast<CountingPanel*>(TextPanel::Create(host).get()), nullptr);
}

}  // namespace text_panel_test
}  // namespace zomirel::platform
