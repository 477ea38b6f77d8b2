// Cutting the Query page's text at its GO lines, as sqlcmd and SSMS do.

#include "db/sql_text.h"

#include <QTest>

using db::tsql::Batch;

// Registers the list type so it can be a QTest column and be read back by QFETCH.
Q_DECLARE_METATYPE(QList<Batch>)

class TstBatchSplit : public QObject
{
    Q_OBJECT

private slots:
    void split_data();
    void split();
};

void TstBatchSplit::split_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QList<Batch>>("batches");
    const auto one = [](const QString &text, int repeat = 1, int line = 1) {
        return Batch{text, repeat, line};
    };
    QTest::newRow("no GO: the text itself")
        << "select 1\nselect 2" << QList<Batch>{one("select 1\nselect 2")};
    QTest::newRow("two batches") << "select 1\ngo\nselect 2"
                                 << QList<Batch>{one("select 1\n"), one("select 2", 1, 3)};
    QTest::newRow("any case, blanks around")
        << "select 1\n  Go\t\nselect 2\n"
        << QList<Batch>{one("select 1\n"), one("select 2\n", 1, 3)};
    // "GO 3" sets the batch's repeat to 3, and the GO line itself is not part of the batch's text.
    QTest::newRow("a count") << "insert into t values (1)\nGO 3\n"
                             << QList<Batch>{one("insert into t values (1)\n", 3)};
    QTest::newRow("a comment after it") << "select 1\ngo -- next\nselect 2"
                                        << QList<Batch>{one("select 1\n"), one("select 2", 1, 3)};
    // CR LF line ends stay in the text as written.
    QTest::newRow("CR LF lines") << "select 1\r\ngo\r\nselect 2"
                                 << QList<Batch>{one("select 1\r\n"), one("select 2", 1, 3)};
    QTest::newRow("empty batches left out")
        << "go\nselect 1\ngo\n\n  \ngo\nselect 2\ngo"
        << QList<Batch>{one("select 1\n", 1, 2), one("select 2\n", 1, 7)};
    // A text made only of GO lines or blanks gives an empty list, not one empty batch.
    QTest::newRow("GO lines alone") << "go\nGO 2\n" << QList<Batch>{};
    QTest::newRow("blank") << "  \n" << QList<Batch>{};
    // A GO line inside a string literal, block comment or bracketed name is part of that token, so
    // the whole text stays one batch.
    QTest::newRow("inside a literal")
        << "select 'a\ngo\nb'" << QList<Batch>{one("select 'a\ngo\nb'")};
    QTest::newRow("inside a block comment")
        << "/* a\ngo\n*/ select 1" << QList<Batch>{one("/* a\ngo\n*/ select 1")};
    QTest::newRow("inside a bracketed name")
        << "select 1 as [a\ngo\n]" << QList<Batch>{one("select 1 as [a\ngo\n]")};
    QTest::newRow("after a line comment")
        << "select 1 -- go\ngo\nselect 2"
        << QList<Batch>{one("select 1 -- go\n"), one("select 2", 1, 3)};
    // GO must stand alone on its line and be the whole word; "goto" is no separator.
    QTest::newRow("not alone on its line")
        << "select 1 go\nselect 2 as go" << QList<Batch>{one("select 1 go\nselect 2 as go")};
    QTest::newRow("a word that begins with go") << "select 1\ngoto\n"
                                                << QList<Batch>{one("select 1\ngoto\n")};
    // A count of 0 makes the line no separator, so it stays in the text.
    QTest::newRow("count 0 is no separator") << "select 1\ngo 0\n"
                                             << QList<Batch>{one("select 1\ngo 0\n")};
    QTest::newRow("lines counted across a literal")
        << "select 'x\ny'\ngo\nselect 2"
        << QList<Batch>{one("select 'x\ny'\n"), one("select 2", 1, 4)};
}

void TstBatchSplit::split()
{
    QFETCH(QString, text);
    QFETCH(QList<Batch>, batches);
    // Fields are compared one by one, so no equality operator on Batch is relied on and a failure
    // names the field that differs.
    const QList<Batch> got = db::tsql::splitBatches(text);
    QCOMPARE(got.size(), batches.size());
    for (qsizetype i = 0; i < got.size(); ++i) {
        QCOMPARE(got[i].text, batches[i].text);
        QCOMPARE(got[i].repeat, batches[i].repeat);
        QCOMPARE(got[i].firstLine, batches[i].firstLine);
    }
}

// Splitting needs only strings, so no application object is created.
QTEST_APPLESS_MAIN(TstBatchSplit)

#include "tst_batch_split.moc"
