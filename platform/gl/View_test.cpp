/*
 * Checks the stacking order that AddSubview keeps and the notifications that size, scale and
 * destruction post, using off-screen views. The first test changes a single tree step by step, so
 * each expected order depends on the calls before it. The second records what arrives at the
 * default notification centre as name plus sender and compares the whole record at the end, so
 * order and absence are checked too.
 */
#include "platform/gl/View.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/NotificationCenter.h"

namespace zomirel::platform {
namespace view_test {

// Gives the children bottom first as raw pointers, so orders compare by identity. The pointers own
// nothing; the tests' own shared_ptrs keep the views alive.
std::vector<View*> Order(const View& parent) {
  std::vector<View*> out;
  for (const auto& child : parent.subviews()) out.push_back(child.get());
  return out;
}

TEST(ViewTest, ChildrenArePlacedAboveOrBelowASibling) {
  auto root = View::CreateOffscreen(View::Kind::kPbuffer, 100, 100);
  auto a = View::CreateOffscreen(View::Kind::kPbuffer, 10, 10);
  auto b = View::CreateOffscreen(View::Kind::kPbuffer, 10, 10);
  auto c = View::CreateOffscreen(View::Kind::kPbuffer, 10, 10);
  auto d = View::CreateOffscreen(View::Kind::kPbuffer, 10, 10);
  ASSERT_TRUE(root->AddSubview(a, View::Place::kAbove));      // [a]
  ASSERT_TRUE(root->AddSubview(b, View::Place::kAbove));      // [a b]
  ASSERT_TRUE(root->AddSubview(c, View::Place::kBelow, b));   // [a c b]
  ASSERT_TRUE(root->AddSubview(d, View::Place::kBelow));      // [d a c b]
  EXPECT_EQ((std::vector<View*>{d.get(), a.get(), c.get(), b.get()}), Order(*root));
  ASSERT_TRUE(root->AddSubview(d, View::Place::kAbove, c));   // moves: [a c d b]
  EXPECT_EQ((std::vector<View*>{a.get(), c.get(), d.get(), b.get()}), Order(*root));
  EXPECT_EQ(root, d->superview());

  auto stranger = View::CreateOffscreen(View::Kind::kPbuffer, 10, 10);
  EXPECT_FALSE(root->AddSubview(stranger, View::Place::kAbove, View::CreateOffscreen(View::Kind::kPbuffer, 1, 1)))
      << "a sibling that is not a child";
  EXPECT_FALSE(a->AddSubview(root, View::Place::kAbove)) << "a view cannot hold its own ancestor";
  EXPECT_FALSE(a->AddSubview(a, View::Place::kAbove));

  // Moving to another parent leaves the first.
  ASSERT_TRUE(a->AddSubview(b, View::Place::kAbove));
  EXPECT_EQ((std::vector<View*>{a.get(), c.get(), d.get()}), Order(*root));
  c->RemoveFromSuperview();
  EXPECT_EQ(nullptr, c->superview());
  EXPECT_EQ((std::vector<View*>{a.get(), d.get()}), Order(*root));
}

TEST(ViewTest, SizeScaleAndDestructionAreAnnouncedWithTheViewAsObject) {
  auto parent = View::CreateOffscreen(View::Kind::kFramebuffer, 64, 48);
  auto child = View::CreateOffscreen(View::Kind::kFramebuffer, 8, 8);
  ASSERT_TRUE(parent->AddSubview(child, View::Place::kAbove));
  std::vector<std::string> seen;
  auto watch = [&](const char* name) {
    // The observer holds `seen` by reference and the views as raw pointers for comparison, so it
    // has to be removed before the test returns.
    return NotificationCenter::Default().AddObserver(name, [&seen, name, p = parent.get(), c = child.get()](
                                                               const Notification& n) {
      // any_cast matches the exact type: an object posted as `View*` would give null and go
      // unrecorded. The centre is shared, so other senders are filtered out by pointer.
      const auto* view = std::any_cast<const View*>(&n.object);
      if (view != nullptr && (*view == p || *view == c)) seen.push_back(std::string(name) + (*view == p ? ":p" : ":c"));
    });
  };
  const auto t1 = watch(kViewGlobalFrameDidChangeNotification);
  const auto t2 = watch(kViewDidChangeBackingPropertiesNotification);
  const auto t3 = watch(kViewWillBeDestroyedNotification);

  parent->SetSize(64, 48);  // unchanged: nothing
  // The width goes from 64 to 128 and the height is clamped from -5 to 0; both changes make one
  // announcement.
  parent->SetSize(128, -5);
  EXPECT_EQ(128, parent->width());
  EXPECT_EQ(0, parent->height());
  parent->SetScale(2.0);
  EXPECT_EQ(2.0, parent->scale());
  parent->Destroy();
  parent->Destroy();
  parent->SetSize(1, 1);  // after destruction: nothing
  EXPECT_TRUE(child->destroyed());
  // One resize, one scale change, then the child's destruction ahead of the parent's. The second
  // Destroy and the late SetSize must add nothing.
  EXPECT_EQ((std::vector<std::string>{std::string(kViewGlobalFrameDidChangeNotification) + ":p",
                                      std::string(kViewDidChangeBackingPropertiesNotification) + ":p",
                                      std::string(kViewWillBeDestroyedNotification) + ":c",
                                      std::string(kViewWillBeDestroyedNotification) + ":p"}),
            seen);
  for (auto token : {t1, t2, t3}) NotificationCenter::Default().RemoveObserver(token);
}

}  // namespace view_test
}  // namespace zomirel::platform
