/*
 * Checks the agent's form classification and its revision journal. classify reads source and
 * passes the first form to classify_form. The cases show it tagging defs of plain symbols,
 * revisions queries on a quoted plain symbol, updater calls whose target is a bare symbol, and
 * threading forms whose steps are all updaters. The journal tests show record numbering revisions
 * per name from 1 and linking each to a parent, and lineage_message turning that into text.
 */
#include <gtest/gtest.h>

#include "reader/reader.h"
#include "runtime/agent.h"

using namespace varneth;
using vm::FormKind;

namespace {

// Reads the source and classifies only its first form; every case text holds at least one form.
FormKind classify(std::string_view src) {
  auto forms = reader::read_str(src);
  EXPECT_TRUE(forms.ok()) << src;
  return vm::classify_form(forms->front());
}

}  // namespace

// A namespaced def or revisions target, an unquoted or extra argument, a target that is an
// expression, or a namespaced head all give Other. The target's position depends on the updater:
// first argument for assoc, conj and update-in, last for over and sett. A threading form qualifies
// only when every step is an updater, so a trailing count makes it Other.
TEST(AgentClassify, FormClasses) {
  struct Case {
    const char* src;
    FormKind::Tag tag;
    const char* name;
  };
  const Case cases[] = {
      {"(def x 1)", FormKind::Tag::Def, "x"},
      {"(defn f [a] a)", FormKind::Tag::Def, "f"},
      {"(def a/b 1)", FormKind::Tag::Other, ""},
      {"(def)", FormKind::Tag::Other, ""},
      {"(revisions 'x)", FormKind::Tag::RevisionsQuery, "x"},
      {"(revisions x)", FormKind::Tag::Other, ""},
      {"(revisions 'x 'y)", FormKind::Tag::Other, ""},
      {"(revisions 'a/b)", FormKind::Tag::Other, ""},
      {"(assoc m :a 1)", FormKind::Tag::Updater, "m"},
      {"(conj v 1)", FormKind::Tag::Updater, "v"},
      {"(update-in m [:a] inc)", FormKind::Tag::Updater, "m"},
      {"(over lens f m)", FormKind::Tag::Updater, "m"},
      {"(sett lens 1 m)", FormKind::Tag::Updater, "m"},
      {"(assoc (get m :k) :a 1)", FormKind::Tag::Other, ""},
      {"(my/assoc m :a 1)", FormKind::Tag::Other, ""},
      {"(-> m (assoc :a 1) (dissoc :b))", FormKind::Tag::ThreadedUpdater, "m"},
      {"(->> m (into []) pop)", FormKind::Tag::ThreadedUpdater, "m"},
      {"(-> m (assoc :a 1) count)", FormKind::Tag::Other, ""},
      {"(-> m)", FormKind::Tag::Other, ""},
      {"(+>> lens (assoc :a 1) m)", FormKind::Tag::ThreadedUpdater, "m"},
      {"(defmacro m [] 1)", FormKind::Tag::Other, ""},
      {"(let [x 1] x)", FormKind::Tag::Other, ""},
      {"x", FormKind::Tag::Other, ""},
      {"()", FormKind::Tag::Other, ""},
  };
  for (const Case& c : cases) {
    FormKind k = classify(c.src);
    EXPECT_EQ(k.tag, c.tag) << c.src;
    // Names are compared only for tagged cases, and the name given for Other is left open.
    if (c.tag != FormKind::Tag::Other) {
      EXPECT_EQ(k.name, c.name) << c.src;
    }
  }
}

// record returns the new revision number and its parent. The first x is 1 with no parent and the
// second is 2 from 1, and an explicit parent 1 replaces the default of the latest. A name
// containing @ is refused and has no latest index, and revisions of an unknown name is null.
TEST(AgentJournal, RecordsChainsAndSkipsNamesWithAt) {
  vm::AgentJournal j;
  auto r1 = j.record("x", vm::VMValue::integer(1), std::nullopt);
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->first, 1u);
  EXPECT_FALSE(r1->second);
  auto r2 = j.record("x", vm::VMValue::integer(2), std::nullopt);
  EXPECT_EQ(r2->first, 2u);
  EXPECT_EQ(r2->second, 1u);
  auto r3 = j.record("x", vm::VMValue::integer(3), 1);
  EXPECT_EQ(r3->second, 1u);
  EXPECT_FALSE(j.record("x@1", vm::VMValue::integer(1), std::nullopt));
  EXPECT_EQ(j.latest_index("x"), 3u);
  EXPECT_FALSE(j.latest_index("x@1"));
  EXPECT_EQ(j.revisions("x")->size(), 3u);
  EXPECT_EQ(j.revisions("nope"), nullptr);
}

// The message names the revision as name@index and adds the parent only when there is one.
TEST(AgentJournal, LineageMessages) {
  EXPECT_EQ(vm::lineage_message("x", 1, std::nullopt), "Recorded as x@1.");
  EXPECT_EQ(vm::lineage_message("x", 2, 1), "Recorded as x@2 (from x@1).");
}
