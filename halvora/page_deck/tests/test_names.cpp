// Tab names: the suffix rule, session-unique names and names from paths.
#include "deck_fixture.h"

// Checks how the deck names tabs: first the step from one name to its successor, then the search
// for a free name among the tabs in the list, and last the names taken from file paths. The step
// counts up decimal digits after the last underscore and otherwise appends "_2". Leading zeros are
// lost, so "report_007" gives "report_8", and a number of twenty digits grows without overflowing.
TEST(PageDeckIncrementTabName, SuffixRule) {
    const struct {
        QString in;
        QString out;
    } cases[] = {
        {"Sheet", "Sheet_2"},
        {"Sheet_2", "Sheet_3"},
        {"Sheet_9", "Sheet_10"},
        {"report_007", "report_8"},
        {"my_data", "my_data_2"},
        {"data_", "data__2"},
        {"_5", "_6"},
        {"", "_2"},
        {"rev1.2_3", "rev1.2_4"},
        {"x_3a", "x_3a_2"},
        {"Q_99999999999999999999", "Q_100000000000000000000"},
        // Arabic-Indic three counts as a digit; the result uses 0-9.
        {QString::fromUtf8("a_\u0663"), "a_4"},
        // Superscript two is no decimal digit.
        {QString::fromUtf8("a_\u00b2"), QString::fromUtf8("a_\u00b2_2")},
    };
    for (const auto& c : cases) EXPECT_EQ(PageDeck::_increment_tab_name(c.in), c.out) << c.in.toStdString();
}

using PageDeckNames = DeckTest;

// A free wish comes back unchanged; a taken one is stepped until it is free, so with "Sheet" and
// "Sheet_2" present the result is "Sheet_3". Case matters: "sheet" is free beside "Sheet".
TEST_F(PageDeckNames, SessionUniqueNames) {
    EXPECT_EQ(deck->_get_session_unique_tab_name("Sheet"), "Sheet");
    const struct {
        QStringList present;
        QString wish;
        QString out;
    } cases[] = {
        {{"Sheet"}, "Sheet", "Sheet_2"},
        {{"Sheet", "Sheet_2"}, "Sheet", "Sheet_3"},
        {{"Sheet_2"}, "Sheet_2", "Sheet_3"},
        {{"Report_2023"}, "Report_2023", "Report_2024"},
        {{"Sheet"}, "sheet", "sheet"},
        {{}, "abcdefghijklmnopqr..vwxyz12345", "abcdefghijklmnopqr..vwxyz12345"},
    };
    for (const auto& c : cases) {
        TearDown();
        SetUp();
        for (const QString& name : c.present) add_plain(name);
        EXPECT_EQ(deck->_get_session_unique_tab_name(c.wish), c.out) << c.wish.toStdString();
    }
}

// The search returns the full name of 32 characters; registering it cuts it to 30: the first 18,
// two dots and the last 10. The suffix lies in those last 10 and survives.
TEST_F(PageDeckNames, RegisteredNameIsShortenedAfterTheSuffix) {
    const QString thirty = "abcdefghijklmnopqrstuvwxyz1234";
    add_plain(thirty);
    const QString wish = deck->_get_session_unique_tab_name(thirty);
    EXPECT_EQ(wish, thirty + "_2");
    PlainTab* second = add_plain(wish);
    EXPECT_EQ(second->tab_name(), "abcdefghijklmnopqr..wxyz1234_2");
    // Registering the same name twice renames the second bearer.
    PlainTab* clash = add_plain("Sheet");
    PlainTab* other = add_plain("Sheet");
    EXPECT_EQ(clash->tab_name(), "Sheet");
    EXPECT_EQ(other->tab_name(), "Sheet_2");
}

// Closing Explore only hides it, while closing a plain tab leaves an entry named "Sheet_deleted".
// That frees "Sheet" but takes the new name.
TEST_F(PageDeckNames, DeletedNamesAreFreeHiddenNamesAreTaken) {
    start();
    deck->close_tab(deck->single_explore_tab);
    EXPECT_EQ(deck->_get_session_unique_tab_name("Explore"), "Explore_2");  // hidden, still holds it
    PlainTab* sheet = add_plain("Sheet");
    deck->close_tab(sheet);
    EXPECT_EQ(deck->_get_session_unique_tab_name("Sheet"), "Sheet");
    EXPECT_EQ(deck->_get_session_unique_tab_name("Sheet_deleted"), "Sheet_deleted_2");
}

TEST_F(PageDeckNames, SearchGivesUpAfterTenThousandSuccessors) {
    // Placeholders are the cheapest entries that still bear names.
    auto add_named = [&](const QString& name) {
        // Goes straight into the list, past add_tab, so no name check or renaming runs.
        deck->tab_list.push_back(std::shared_ptr<Tab>(Tab::create<DeletedTab>(++deck->last_tab_id, name, ctx.get())));
    };
    add_named("X");
    // With X and X_2 to X_10000 taken, X_10001 is the ten-thousandth successor and the last one
    // tried.
    for (int i = 2; i <= 10000; ++i) add_named(QStringLiteral("X_%1").arg(i));
    EXPECT_EQ(deck->_get_session_unique_tab_name("X"), "X_10001");
    add_named("X_10001");
    try {
        deck->_get_session_unique_tab_name("X");
        // Reached only if the call above did not throw.
        FAIL() << "no error";
    } catch (const halvoracore::HLVException& e) {
        EXPECT_EQ(e.type_name(), "IndexError");
        EXPECT_EQ(e.message(), "Worksheet name exist and could not create a new name. Please close other worksheets");
    }
}

// Both kinds of slash separate folders, and only the last extension is cut. A name that merely
// starts with a dot stays whole, and a path ending in a slash gives an empty name.
TEST_F(PageDeckNames, NameFromFilePath) {
    const struct {
        QString path;
        QString out;
    } cases[] = {
        {"/home/user/sales.csv", "sales"},
        {"C:\\Data\\sales.csv", "sales"},
        {"sales.csv", "sales"},
        {"C:\\Data\\Q1 report.xlsx", "Q1 report"},
        {"archive.tar.gz", "archive.tar"},
        {"/home/user/.env", ".env"},
        {"notes.", "notes"},
        {"/data/", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(deck->generate_tab_name_from_file_path(c.path), c.out) << c.path.toStdString();
    // A name from a path goes through the same search for a free one.
    add_plain("sales");
    EXPECT_EQ(deck->generate_tab_name_from_file_path("/data/sales.csv"), "sales_2");
}
