/*
 * Rewrites Jet-flavoured SQL for SQLite or PostgreSQL by editing a flat list of tokens instead of
 * building a parse tree. Translate cuts one statement into tokens, replaces single words, runs the
 * PostgreSQL passes where asked, applies the rewrite its leading verb calls for, and joins the
 * token texts again. Passes delete by turning tokens into empty Space tokens, so positions found
 * earlier stay valid. TranslateScript splits a script and sends its statements through Translate,
 * apart from triggers, which become a function and a trigger for PostgreSQL and go through as
 * written for SQLite.
 */
#include "platform/db/dialect.h"

#include "platform/db/oledb.h"
#include "platform/db/text.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <optional>

namespace zrl::db {

namespace {

// Space and Comment are the two kinds that do not count as significant. They stay in the list so
// that joining the tokens restores the spacing of text the passes did not touch.
enum class Kind
{
    Space,
    Comment,
    Word,   // keyword or plain identifier, also @@IDENTITY
    Name,   // [bracketed] or `quoted` identifier
    String, // 'text'
    Number,
    Parameter, // ? or ?NNN
    Punct,
};

// Text keeps the source spelling, delimiters included, except for strings, which are stored in
// single quotes whichever quote the source used. A Space token with empty text stands for
// something deleted.
struct Token
{
    Kind kind;
    std::string text;
};

// Bytes from 0x80 up count as letters, which keeps UTF-8 names in one word. The cast matters
// because plain char may be signed, and such bytes would then compare as negative.
bool IsWordStart(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

bool IsWordChar(char c)
{
    return IsWordStart(c) || (c >= '0' && c <= '9') || c == '$';
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Text between quotes, with the quote written twice inside; `pos` is at the opening quote.
std::optional<std::string> ReadQuoted(std::string_view sql, std::size_t& pos, char quote)
{
    std::string content;
    ++pos;
    while (pos < sql.size())
    {
        if (sql[pos] == quote)
        {
            if (pos + 1 < sql.size() && sql[pos + 1] == quote)
            {
                // A doubled quote stands for one: 'it''s' yields it's.
                content += quote;
                pos += 2;
                continue;
            }
            ++pos;
            return content;
        }
        content += sql[pos++];
    }
    // The text ran out before a closing quote; `pos` is then at the end of the text.
    return std::nullopt;
}

// The inverse of ReadQuoted for single quotes, doubling those inside. Text written as "it's"
// therefore comes out as 'it''s'.
std::string SingleQuoted(std::string_view content)
{
    std::string out = "'";
    for (char c : content)
    {
        out += c;
        if (c == '\'')
            out += '\'';
    }
    return out + "'";
}

// Appends to `tokens` and moves `i` forward in each branch, so the loop ends for whatever input.
// It fails for an unclosed comment, quote, bracket or back quote; a character that no other branch
// claims becomes a Punct token, leaving syntax errors to the database.
HRESULT Tokenize(std::string_view sql, std::vector<Token>& tokens, std::string& error)
{
    std::size_t i = 0;
    while (i < sql.size())
    {
        const char c = sql[i];
        const std::size_t start = i;
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v')
        {
            while (i < sql.size() && (sql[i] == ' ' || sql[i] == '\t' || sql[i] == '\r' || sql[i] == '\n' ||
                                      sql[i] == '\f' || sql[i] == '\v'))
                ++i;
            tokens.push_back({Kind::Space, std::string(sql.substr(start, i - start))});
        }
        else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-')
        {
            // The newline stays outside the comment and becomes a Space token, so the comment
            // still ends when the tokens are joined again. A comment on the last line runs to the
            // end of the text.
            i = sql.find('\n', i);
            if (i == std::string_view::npos)
                i = sql.size();
            tokens.push_back({Kind::Comment, std::string(sql.substr(start, i - start))});
        }
        else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*')
        {
            const std::size_t end = sql.find("*/", i + 2);
            if (end == std::string_view::npos)
            {
                error = "unclosed comment";
                return DB_E_ERRORSINCOMMAND;
            }
            i = end + 2;
            tokens.push_back({Kind::Comment, std::string(sql.substr(start, i - start))});
        }
        else if (c == '\'')
        {
            auto content = ReadQuoted(sql, i, '\'');
            if (!content)
            {
                error = "unclosed quote";
                return DB_E_ERRORSINCOMMAND;
            }
            tokens.push_back({Kind::String, SingleQuoted(*content)});
        }
        else if (c == '"')
        {
            // Jet delimits text with double quotes too.
            auto content = ReadQuoted(sql, i, '"');
            if (!content)
            {
                error = "unclosed quote";
                return DB_E_ERRORSINCOMMAND;
            }
            // Text in double quotes becomes an ordinary String token, so a name needs brackets or
            // back quotes to be read as a name.
            tokens.push_back({Kind::String, SingleQuoted(*content)});
        }
        else if (c == '[')
        {
            // Brackets have no escape: the first ']' ends the name. QuoteIdentifier relies on the
            // same rule when it refuses names containing one.
            const std::size_t end = sql.find(']', i);
            if (end == std::string_view::npos)
            {
                error = "unclosed '['";
                return DB_E_ERRORSINCOMMAND;
            }
            i = end + 1;
            tokens.push_back({Kind::Name, std::string(sql.substr(start, i - start))});
        }
        else if (c == '`')
        {
            // ReadQuoted serves here to find the closing back quote; the token keeps the source
            // text with its delimiters.
            if (!ReadQuoted(sql, i, '`'))
            {
                error = "unclosed '`'";
                return DB_E_ERRORSINCOMMAND;
            }
            tokens.push_back({Kind::Name, std::string(sql.substr(start, i - start))});
        }
        else if (c == '@' && i + 2 < sql.size() && sql[i + 1] == '@' && IsWordStart(sql[i + 2]))
        {
            // The two signs and the word stay one token, so Translate can recognise @@IDENTITY by
            // a single comparison.
            i += 2;
            while (i < sql.size() && IsWordChar(sql[i]))
                ++i;
            tokens.push_back({Kind::Word, std::string(sql.substr(start, i - start))});
        }
        else if (IsWordStart(c))
        {
            while (i < sql.size() && IsWordChar(sql[i]))
                ++i;
            tokens.push_back({Kind::Word, std::string(sql.substr(start, i - start))});
        }
        else if (IsDigit(c) || (c == '.' && i + 1 < sql.size() && IsDigit(sql[i + 1])))
        {
            // Digits and points are taken in whatever order, so 1.2.3 is one token; NumberValue
            // turns it down if it is an EXECUTE argument.
            while (i < sql.size() && (IsDigit(sql[i]) || sql[i] == '.'))
                ++i;
            if (i < sql.size() && (sql[i] == 'e' || sql[i] == 'E'))
            {
                // An exponent belongs to the number only if a digit follows. 1e5 and 1e-5 are
                // single tokens, while 1em splits into the number 1 and the word em.
                std::size_t k = i + 1;
                if (k < sql.size() && (sql[k] == '+' || sql[k] == '-'))
                    ++k;
                if (k < sql.size() && IsDigit(sql[k]))
                {
                    i = k;
                    while (i < sql.size() && IsDigit(sql[i]))
                        ++i;
                }
            }
            tokens.push_back({Kind::Number, std::string(sql.substr(start, i - start))});
        }
        else if (c == '?')
        {
            ++i;
            while (i < sql.size() && IsDigit(sql[i]))
                ++i;
            tokens.push_back({Kind::Parameter, std::string(sql.substr(start, i - start))});
        }
        else
        {
            // Two-character operators stay whole so that no pass sees half of one. At the last
            // character substr gives a single character, which matches no pair.
            static constexpr std::string_view kPairs[] = {"<=", ">=", "<>", "!=", "==", "||", "<<", ">>"};
            std::size_t length = 1;
            for (auto pair : kPairs)
                if (sql.substr(i, 2) == pair)
                    length = 2;
            i += length;
            tokens.push_back({Kind::Punct, std::string(sql.substr(start, length))});
        }
    }
    return S_OK;
}

bool IsSignificant(const Token& t)
{
    return t.kind != Kind::Space && t.kind != Kind::Comment;
}

// Matches Word tokens alone, so a column written [Set] or a text 'set' cannot pass for the
// keyword.
bool IsKeyword(const Token& t, std::string_view word)
{
    return t.kind == Kind::Word && EqualsNoCase(t.text, word);
}

bool IsPunct(const Token& t, std::string_view p)
{
    return t.kind == Kind::Punct && t.text == p;
}

// A Word passes even when it is a keyword, so callers that must tell FROM or CONSTRAINT from a
// name test for it separately.
bool IsIdentifier(const Token& t)
{
    return t.kind == Kind::Word || t.kind == Kind::Name;
}

// Index of the next significant token at or after i; tokens.size() when none.
std::size_t NextSignificant(const std::vector<Token>& tokens, std::size_t i)
{
    // A start beyond the end comes back unchanged. Nested calls can therefore give more than
    // tokens.size(), and callers must compare with < or >= and not with equality.
    while (i < tokens.size() && !IsSignificant(tokens[i]))
        ++i;
    return i;
}

// The range is half open and cut off at the end of the list; spaces and comments are copied as
// they stand. A start past the end gives an empty string.
std::string Join(const std::vector<Token>& tokens, std::size_t from, std::size_t to)
{
    std::string out;
    for (std::size_t i = from; i < to && i < tokens.size(); ++i)
        out += tokens[i].text;
    return out;
}

// Whitespace runs become one blank; comments go.
std::string JoinNormalised(const std::vector<Token>& tokens, std::size_t from, std::size_t to)
{
    std::string out;
    bool pendingSpace = false;
    for (std::size_t i = from; i < to && i < tokens.size(); ++i)
    {
        if (!IsSignificant(tokens[i]))
        {
            pendingSpace = true;
            continue;
        }
        if (pendingSpace && !out.empty())
            out += ' ';
        pendingSpace = false;
        out += tokens[i].text;
    }
    return out;
}

// The SQLite type for a Jet type name; empty when the name is not one to translate.
std::string_view SqliteType(std::string_view jet)
{
    // Names SQLite schemas already use, such as INTEGER, TEXT or DATETIME, have no entry, and the
    // caller then leaves them alone. The counter types bring their own PRIMARY KEY because SQLite
    // accepts AUTOINCREMENT only on an INTEGER PRIMARY KEY column.
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {"LONG", "INTEGER"},
        {"INTEGER4", "INTEGER"},
        {"SHORT", "SMALLINT"},
        {"INTEGER2", "SMALLINT"},
        {"BYTE", "TINYINT"},
        {"INTEGER1", "TINYINT"},
        {"YESNO", "BIT"},
        {"LOGICAL", "BIT"},
        {"LOGICAL1", "BIT"},
        {"FLOAT", "DOUBLE"},
        {"FLOAT8", "DOUBLE"},
        {"NUMBER", "DOUBLE"},
        {"IEEEDOUBLE", "DOUBLE"},
        {"SINGLE", "REAL"},
        {"FLOAT4", "REAL"},
        {"IEEESINGLE", "REAL"},
        {"CURRENCY", "DOUBLE"},
        {"MONEY", "DOUBLE"},
        {"DATE", "DATETIME"},
        {"TIME", "DATETIME"},
        {"TIMESTAMP", "DATETIME"},
        {"MEMO", "TEXT"},
        {"LONGTEXT", "TEXT"},
        {"LONGCHAR", "TEXT"},
        {"NOTE", "TEXT"},
        {"STRING", "TEXT"},
        {"ALPHANUMERIC", "TEXT"},
        {"GUID", "TEXT(38)"},
        {"LONGBINARY", "BLOB"},
        {"OLEOBJECT", "BLOB"},
        {"GENERAL", "BLOB"},
        {"IMAGE", "BLOB"},
        {"BINARY", "BLOB"},
        {"VARBINARY", "BLOB"},
        {"COUNTER", "INTEGER PRIMARY KEY AUTOINCREMENT"},
        {"AUTOINCREMENT", "INTEGER PRIMARY KEY AUTOINCREMENT"},
    };
    for (const auto& [from, to] : kTypes)
        if (EqualsNoCase(jet, from))
            return to;
    return {};
}

// The PostgreSQL type for a Jet or SQLite type name; empty when the name is not one to translate.
std::string_view PostgresType(std::string_view name)
{
    // Unlike the SQLite table, this one also lists names such as INTEGER and BLOB, since schemas
    // written for SQLite pass through it. zrl_bit and zrl_datetime are not built-in PostgreSQL
    // types and must be defined in the database before the translated SQL runs.
    // TranslateColumnType compares the result with "text", so that spelling matters.
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {"LONG", "integer"},
        {"INTEGER4", "integer"},
        {"INT", "integer"},
        {"INTEGER", "integer"},
        {"SHORT", "smallint"},
        {"INTEGER2", "smallint"},
        {"SMALLINT", "smallint"},
        {"BYTE", "smallint"},
        {"INTEGER1", "smallint"},
        {"TINYINT", "smallint"},
        {"BIT", "zrl_bit"},
        {"YESNO", "zrl_bit"},
        {"LOGICAL", "zrl_bit"},
        {"LOGICAL1", "zrl_bit"},
        {"FLOAT", "double precision"},
        {"FLOAT8", "double precision"},
        {"NUMBER", "double precision"},
        {"IEEEDOUBLE", "double precision"},
        {"DOUBLE", "double precision"},
        {"SINGLE", "real"},
        {"FLOAT4", "real"},
        {"IEEESINGLE", "real"},
        {"REAL", "real"},
        {"CURRENCY", "double precision"},
        {"MONEY", "double precision"},
        {"DATE", "zrl_datetime"},
        {"TIME", "zrl_datetime"},
        {"TIMESTAMP", "zrl_datetime"},
        {"DATETIME", "zrl_datetime"},
        {"MEMO", "text"},
        {"LONGTEXT", "text"},
        {"LONGCHAR", "text"},
        {"NOTE", "text"},
        {"STRING", "text"},
        {"ALPHANUMERIC", "text"},
        {"TEXT", "text"},
        {"GUID", "varchar(38)"},
        {"LONGBINARY", "bytea"},
        {"OLEOBJECT", "bytea"},
        {"GENERAL", "bytea"},
        {"IMAGE", "bytea"},
        {"BINARY", "bytea"},
        {"VARBINARY", "bytea"},
        {"BLOB", "bytea"},
        {"COUNTER", "serial PRIMARY KEY"},
        {"AUTOINCREMENT", "serial PRIMARY KEY"},
    };
    for (const auto& [from, to] : kTypes)
        if (EqualsNoCase(name, from))
            return to;
    return {};
}

// Translates the type of one column definition tokens[from, to): the first significant token is the
// column name, the next one its type. Constraint definitions are left alone.
void TranslateColumnType(std::vector<Token>& tokens, std::size_t from, std::size_t to, SqlDialect dialect)
{
    const std::size_t name = NextSignificant(tokens, from);
    if (name >= to || !IsIdentifier(tokens[name]))
        return;
    // These words open a table constraint, not a column. A column that has such a name must be
    // bracketed: [Check] is a Name token and goes on to have its type translated.
    for (std::string_view constraint : {"CONSTRAINT", "PRIMARY", "UNIQUE", "FOREIGN", "CHECK"})
        if (IsKeyword(tokens[name], constraint))
            return;
    // A column without a type, or one whose next token is not a plain word, is left as it is.
    const std::size_t type = NextSignificant(tokens, name + 1);
    if (type >= to || tokens[type].kind != Kind::Word)
        return;
    // May lie at or past `to` when nothing follows the type, so each use below tests the bound
    // first.
    const std::size_t open = NextSignificant(tokens, type + 1);
    if (dialect == SqlDialect::PostgreSQL)
    {
        const std::string_view postgres = PostgresType(tokens[type].text);
        if (postgres.empty())
            return;
        // INTEGER PRIMARY KEY AUTOINCREMENT: a counter.
        for (std::size_t k = type + 1; k < to; ++k)
            if (IsKeyword(tokens[k], "AUTOINCREMENT"))
            {
                // Only this word goes; PRIMARY KEY stays where the source put it. "ID INTEGER
                // PRIMARY KEY AUTOINCREMENT" becomes "ID serial PRIMARY KEY". The search starts
                // after the type, so a column whose type itself is AUTOINCREMENT takes the table's
                // entry instead.
                tokens[k] = {Kind::Space, ""};
                tokens[type].text = "serial";
                return;
            }
        // TEXT(n) keeps its length as varchar(n).
        const bool sized = open < to && IsPunct(tokens[open], "(");
        // TEXT(50) becomes varchar(50) because the parentheses are kept, while TEXT or MEMO
        // without a size becomes text.
        if (postgres == "text" && sized)
            tokens[type].text = "varchar";
        else
            tokens[type].text = std::string(postgres);
        if (!sized || postgres == "text")
            return;
        // Jet's sizes of other types (COUNTER(1, 1), BINARY(16)) have no PostgreSQL meaning.
        std::size_t close = open;
        while (close < to && !IsPunct(tokens[close], ")"))
            ++close;
        // Blanks everything from behind the type to the closing parenthesis: BINARY(16) ends as
        // bytea and COUNTER(1, 1) as serial PRIMARY KEY. If no parenthesis closes within the
        // definition, nothing is removed.
        if (close < to)
            for (std::size_t k = type + 1; k <= close; ++k)
                tokens[k] = {Kind::Space, ""};
        return;
    }
    const std::string_view sqlite = SqliteType(tokens[type].text);
    if (sqlite.empty())
        return;
    // Counters are recognised by their replacement text, so COUNTER and AUTOINCREMENT share this
    // path. Sizes of other types stay, as SQLite accepts them: BINARY(16) becomes BLOB(16).
    const bool counter = sqlite.find("AUTOINCREMENT") != std::string_view::npos;
    tokens[type].text = std::string(sqlite);
    // COUNTER(seed, increment): SQLite has no seed; the arguments go.
    if (counter && open < to && IsPunct(tokens[open], "("))
    {
        std::size_t close = open;
        while (close < to && !IsPunct(tokens[close], ")"))
            ++close;
        // COUNTER(1, 1) is left as INTEGER PRIMARY KEY AUTOINCREMENT; the arguments would
        // otherwise trail behind the last keyword and break the syntax.
        if (close < to)
            for (std::size_t k = type + 1; k <= close; ++k)
                tokens[k] = {Kind::Space, ""};
    }
}

// Positions of the depth-0 commas in tokens[from, to).
std::vector<std::size_t> TopLevelCommas(const std::vector<Token>& tokens, std::size_t from, std::size_t to)
{
    // Counting depth keeps the comma of DECIMAL(10, 2) from splitting a column. Commas inside text
    // are part of a String token and do not show up here.
    std::vector<std::size_t> commas;
    int depth = 0;
    for (std::size_t i = from; i < to; ++i)
    {
        if (IsPunct(tokens[i], "("))
            ++depth;
        else if (IsPunct(tokens[i], ")"))
            --depth;
        else if (depth == 0 && IsPunct(tokens[i], ","))
            commas.push_back(i);
    }
    return commas;
}

// End of the statement's significant text: the position of a depth-0 ';' that only whitespace,
// comments or more ';' follow, else tokens.size(). `clean` is false when text follows a ';'.
std::size_t StatementEnd(const std::vector<Token>& tokens, bool& clean)
{
    // A ';' within a string or comment belongs to that token and ends nothing. "SELECT 1; " gives
    // the position of the ';' with `clean` true; "SELECT 1; SELECT 2" gives the same position with
    // `clean` false, and Translate then skips the rewrites that depend on the verb.
    clean = true;
    for (std::size_t i = 0; i < tokens.size(); ++i)
        if (IsPunct(tokens[i], ";"))
        {
            for (std::size_t k = i + 1; k < tokens.size(); ++k)
                if (IsSignificant(tokens[k]) && !IsPunct(tokens[k], ";"))
                    clean = false;
            return i;
        }
    return tokens.size();
}

// Finds the first parenthesis and its partner and treats the text between the outer commas as one
// definition each. Without a parenthesis, as in CREATE TABLE ... AS SELECT, the statement stays
// unchanged. The comma positions are collected before the loop and remain right, since a type is
// changed in place and tokens are blanked rather than erased.
void TranslateCreateTable(std::vector<Token>& tokens, std::size_t end, SqlDialect dialect)
{
    std::size_t open = 0;
    while (open < end && !IsPunct(tokens[open], "("))
        ++open;
    if (open >= end)
        return;
    int depth = 0;
    std::size_t close = open;
    for (; close < end; ++close)
    {
        if (IsPunct(tokens[close], "("))
            ++depth;
        else if (IsPunct(tokens[close], ")") && --depth == 0)
            break;
    }
    std::size_t from = open + 1;
    for (std::size_t comma : TopLevelCommas(tokens, open + 1, close))
    {
        TranslateColumnType(tokens, from, comma, dialect);
        from = comma + 1;
    }
    // The last definition has no comma behind it and ends at the closing parenthesis.
    TranslateColumnType(tokens, from, close, dialect);
}

// ALTER TABLE t ADD [COLUMN] a ..., b ... : one statement per column. False when it is not that form.
bool TranslateAlterTable(std::vector<Token>& tokens, std::size_t end, std::vector<std::string>& statements,
                         SqlDialect dialect)
{
    // Steps over ALTER and TABLE, which the caller has already checked. Each `return false` below
    // comes before the tokens or `statements` are touched, so the caller can still send the
    // statement on whole.
    const std::size_t table = NextSignificant(tokens, NextSignificant(tokens, NextSignificant(tokens, 0) + 1) + 1);
    if (table >= end || !IsIdentifier(tokens[table]))
        return false;
    const std::size_t add = NextSignificant(tokens, table + 1);
    if (add >= end || !IsKeyword(tokens[add], "ADD"))
        return false;
    std::size_t first = NextSignificant(tokens, add + 1);
    if (first < end && IsKeyword(tokens[first], "COLUMN"))
        first = NextSignificant(tokens, first + 1);
    if (first >= end)
        return false;
    // Adding a constraint is not adding a column, so that statement goes on in one piece.
    for (std::string_view constraint : {"CONSTRAINT", "PRIMARY", "UNIQUE", "FOREIGN", "CHECK"})
        if (IsKeyword(tokens[first], constraint))
            return false;
    const std::string head = "ALTER TABLE " + tokens[table].text + " ADD COLUMN ";
    std::size_t from = first;
    auto commas = TopLevelCommas(tokens, first, end);
    // The end serves as a last separator, so the final column takes the same path as the others.
    // For SQLite, "ALTER TABLE t ADD a LONG, b TEXT(20)" gives "ALTER TABLE t ADD COLUMN a
    // INTEGER" and "ALTER TABLE t ADD COLUMN b TEXT(20)"; SQLite adds one column per statement.
    commas.push_back(end);
    for (std::size_t comma : commas)
    {
        TranslateColumnType(tokens, from, comma, dialect);
        statements.push_back(head + JoinNormalised(tokens, from, comma));
        from = comma + 1;
    }
    return true;
}

// UPDATE t SET t.c = v, [t].[d] = w WHERE ... : the targets lose their qualifier.
void TranslateUpdate(std::vector<Token>& tokens, std::size_t end)
{
    int depth = 0;
    // `end` means that no SET was found outside parentheses, and the statement is then left alone.
    std::size_t set = end;
    for (std::size_t i = 0; i < end; ++i)
    {
        if (IsPunct(tokens[i], "("))
            ++depth;
        else if (IsPunct(tokens[i], ")"))
            --depth;
        else if (depth == 0 && IsKeyword(tokens[i], "SET"))
        {
            set = i;
            break;
        }
    }
    if (set == end)
        return;
    depth = 0;
    bool atTarget = true;
    for (std::size_t i = set + 1; i < end; ++i)
    {
        const Token& t = tokens[i];
        if (!IsSignificant(t))
            continue;
        if (IsPunct(t, "("))
            ++depth;
        else if (IsPunct(t, ")"))
            --depth;
        if (depth == 0)
        {
            // These words close the assignment list. Commas after them, as in ORDER BY, separate
            // no targets, and the qualifiers there must stay.
            for (std::string_view stop : {"WHERE", "FROM", "RETURNING", "ORDER", "LIMIT"})
                if (IsKeyword(t, stop))
                    return;
            if (IsPunct(t, ","))
            {
                // A comma outside parentheses starts the next assignment; one between the
                // arguments of a function does not.
                atTarget = true;
                continue;
            }
        }
        if (!atTarget)
            continue;
        // Cleared at the first significant token after SET or a comma, so the value is passed over
        // with its qualifiers intact. "SET t.a = t.b + 1, [t].[c] = 2" becomes "SET a = t.b + 1,
        // [c] = 2", as both databases refuse a table qualifier on a target.
        atTarget = false;
        const std::size_t dot = NextSignificant(tokens, i + 1);
        const std::size_t column = NextSignificant(tokens, dot + 1);
        if (IsIdentifier(t) && dot < end && IsPunct(tokens[dot], ".") && column < end && IsIdentifier(tokens[column]))
            for (std::size_t k = i; k < column; ++k)
                tokens[k] = {Kind::Space, ""};
    }
}

// Reduces Jet's "DELETE * FROM t" and "DELETE t.* FROM t" to "DELETE FROM t" by blanking what
// stands between the verb and FROM. A plain "DELETE FROM t" has no star, leaves `last` at `end`
// and returns unchanged.
void TranslateDelete(std::vector<Token>& tokens, std::size_t end)
{
    const std::size_t next = NextSignificant(tokens, NextSignificant(tokens, 0) + 1);
    if (next >= end)
        return;
    std::size_t last = end;
    if (IsPunct(tokens[next], "*"))
    {
        last = next;
    }
    else if (IsIdentifier(tokens[next]))
    {
        const std::size_t dot = NextSignificant(tokens, next + 1);
        const std::size_t star = NextSignificant(tokens, dot + 1);
        if (dot < end && IsPunct(tokens[dot], ".") && star < end && IsPunct(tokens[star], "*"))
            last = star;
    }
    if (last == end)
        return;
    const std::size_t from = NextSignificant(tokens, last + 1);
    // Without FROM directly behind the star this is not the Jet form, and nothing has been altered
    // yet.
    if (from >= end || !IsKeyword(tokens[from], "FROM"))
        return;
    for (std::size_t k = next; k < from; ++k)
        tokens[k] = {Kind::Space, ""};
}

// Works backwards from the end, because the clause is dropped only where FROM DUAL are the last
// two significant words: "SELECT 1 FROM DUAL;" becomes "SELECT 1;". Neither target database has a
// DUAL table of its own. A bracketed [DUAL] is a name and stays.
void TranslateFromDual(std::vector<Token>& tokens, std::size_t end)
{
    std::size_t last = end;
    while (last > 0 && !IsSignificant(tokens[last - 1]))
        --last;
    if (last < 2)
        return;
    const std::size_t dual = last - 1;
    if (!IsKeyword(tokens[dual], "DUAL"))
        return;
    std::size_t from = dual;
    while (from > 0 && !IsSignificant(tokens[from - 1]))
        --from;
    if (from == 0 || !IsKeyword(tokens[from - 1], "FROM"))
        return;
    from -= 1;
    // Blanks and comments before FROM go as well, so no gap is left at the end.
    while (from > 0 && !IsSignificant(tokens[from - 1]))
        --from;
    for (std::size_t k = from; k <= dual; ++k)
        tokens[k] = {Kind::Space, ""};
}

// Text without a point or exponent becomes an integer if it fits in 64 bits, and a real otherwise:
// 42 gives the integer 42, 1e3 the real 1000, and 9223372036854775808, one too large, a real. The
// text itself may begin with '-', since Translate writes TRUE as -1.
std::optional<CDBValue> NumberValue(std::string_view text, bool negative)
{
    if (text.find_first_of(".eE") == std::string_view::npos)
    {
        LONGLONG v = 0;
        const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        if (ec == std::errc() && ptr == text.data() + text.size())
            return CDBValue::Integer(negative ? -v : v);
    }
    double d = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    // The whole text must be used up; 1.2.3 stops at its second point and yields no value.
    if (ec != std::errc() || ptr != text.data() + text.size())
        return std::nullopt;
    return CDBValue::Real(negative ? -d : d);
}

// Reads "EXECUTE name arg, arg" into `out.procedure` and `out.arguments` and adds nothing to
// `out.statements`. A procedure without arguments is accepted. On failure `out` may already hold
// the name and the arguments read so far.
HRESULT TranslateExecute(const std::vector<Token>& tokens, std::size_t end, SqlTranslation& out, std::string& error)
{
    const std::size_t name = NextSignificant(tokens, NextSignificant(tokens, 0) + 1);
    if (name >= end || !IsIdentifier(tokens[name]))
    {
        error = "EXECUTE without a procedure name";
        return DB_E_ERRORSINCOMMAND;
    }
    // Takes one delimiter off either end: [Get Rows] gives Get Rows. For PostgreSQL the token has
    // already become "get rows" in double quotes, and the same cut fits.
    out.procedure =
        tokens[name].kind == Kind::Name ? tokens[name].text.substr(1, tokens[name].text.size() - 2) : tokens[name].text;
    std::size_t parameterCount = 0;
    for (std::size_t i = 0; i < name; ++i)
        if (tokens[i].kind == Kind::Parameter)
            ++parameterCount;
    std::size_t i = NextSignificant(tokens, name + 1);
    while (i < end)
    {
        ProcedureArgument argument;
        bool negative = false;
        if (IsPunct(tokens[i], "-") || IsPunct(tokens[i], "+"))
        {
            // The tokenizer delivers a sign separately, so it is folded into the number here.
            // After a minus only a number is accepted.
            negative = tokens[i].text == "-";
            i = NextSignificant(tokens, i + 1);
        }
        if (i >= end)
        {
            error = "EXECUTE " + out.procedure + ": a sign without a number";
            return DB_E_ERRORSINCOMMAND;
        }
        const Token& t = tokens[i];
        if (t.kind == Kind::Number)
        {
            auto value = NumberValue(t.text, negative);
            if (!value)
            {
                error = "EXECUTE " + out.procedure + ": '" + t.text + "' is not a number";
                return DB_E_ERRORSINCOMMAND;
            }
            argument.value = *value;
        }
        else if (!negative && t.kind == Kind::String)
        {
            // String tokens are held in single quotes with inner quotes doubled, and ReadQuoted
            // undoes exactly that.
            std::size_t pos = 0;
            argument.value = CDBValue::Text(ReadQuoted(t.text, pos, '\'').value_or(std::string()));
        }
        else if (!negative && t.kind == Kind::Parameter)
        {
            argument.isParameter = true;
            // Skipping one character reads the number from both ?3 and the $3 that
            // NumberParameters writes. Bare marks count up from 1, so "?, ?" gives ordinals 1 and
            // 2.
            argument.parameterOrdinal =
                t.text.size() > 1 ? std::strtoul(t.text.c_str() + 1, nullptr, 10) : ++parameterCount;
        }
        else if (!negative && IsKeyword(t, "NULL"))
        {}
        else
        {
            error = "EXECUTE " + out.procedure + ": '" + t.text + "' is not a literal or '?'";
            return DB_E_ERRORSINCOMMAND;
        }
        out.arguments.push_back(std::move(argument));
        i = NextSignificant(tokens, i + 1);
        if (i < end)
        {
            if (!IsPunct(tokens[i], ","))
            {
                error = "EXECUTE " + out.procedure + ": arguments are separated by ','";
                return DB_E_ERRORSINCOMMAND;
            }
            // A comma promises another argument, so a trailing one is an error and not an empty
            // value.
            i = NextSignificant(tokens, i + 1);
            if (i >= end)
            {
                error = "EXECUTE " + out.procedure + ": an argument is missing after ','";
                return DB_E_ERRORSINCOMMAND;
            }
        }
    }
    return S_OK;
}

// A bracketed or back-quoted name as PostgreSQL's quoted identifier, in lower case to match the
// names it folds.
std::string PostgresName(const std::string& token)
{
    // [Order Id] becomes "order id" in double quotes. PostgreSQL folds unquoted names to lower
    // case, so without the folding here the quoted and unquoted spellings of one column would not
    // meet. Bytes outside A to Z are kept.
    std::string name = token.substr(1, token.size() - 2);
    std::string out = "\"";
    for (char c : name)
    {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        out += c;
        if (c == '"')
            out += '"';
    }
    return out + "\"";
}

// '?' takes the number after the highest one so far, as SQLite numbers them.
void NumberParameters(std::vector<Token>& tokens)
{
    unsigned long highest = 0;
    for (Token& t : tokens)
    {
        if (t.kind != Kind::Parameter)
            continue;
        // "?, ?5, ?" becomes "$1, $5, $6". A number may be repeated, and both places then refer to
        // the same value.
        unsigned long n = t.text.size() > 1 ? std::strtoul(t.text.c_str() + 1, nullptr, 10) : highest + 1;
        highest = std::max(highest, n);
        t.text = "$" + std::to_string(n);
    }
}

// MAX(a, b) and MIN(a, b), the scalar forms, are GREATEST and LEAST; the one-argument aggregates stay.
void ScalarMinMax(std::vector<Token>& tokens)
{
    for (std::size_t i = 0; i < tokens.size(); ++i)
    {
        if (!IsKeyword(tokens[i], "MAX") && !IsKeyword(tokens[i], "MIN"))
            continue;
        const std::size_t open = NextSignificant(tokens, i + 1);
        if (open >= tokens.size() || !IsPunct(tokens[open], "("))
            continue;
        // Depth 1 is the function's own argument list. MAX(a, b) becomes GREATEST(a, b), while
        // MAX(COALESCE(a, 0)) has its comma at depth 2 and stays an aggregate. A MAX nested inside
        // is examined when the outer loop reaches it.
        int depth = 0;
        bool scalar = false;
        for (std::size_t k = open; k < tokens.size(); ++k)
        {
            if (IsPunct(tokens[k], "("))
                ++depth;
            else if (IsPunct(tokens[k], ")") && --depth == 0)
                break;
            else if (depth == 1 && IsPunct(tokens[k], ","))
                scalar = true;
        }
        if (scalar)
            tokens[i].text = IsKeyword(tokens[i], "MAX") ? "GREATEST" : "LEAST";
    }
}

// LIKE compares without regard to (ASCII) case in the file database, and PostgreSQL's LIKE refuses
// the case-insensitive collation of names: ILIKE under the "C" collation does what the file
// database's LIKE does.
void CaseInsensitiveLike(std::vector<Token>& tokens)
{
    for (std::size_t i = 0; i < tokens.size(); ++i)
    {
        if (!IsKeyword(tokens[i], "LIKE"))
            continue;
        // COLLATE has to follow the left operand directly, so with NOT LIKE it goes in front of
        // NOT: "n NOT LIKE ?" becomes n COLLATE "C" NOT ILIKE ?.
        std::size_t at = i;
        std::size_t before = i;
        while (before > 0 && !IsSignificant(tokens[before - 1]))
            --before;
        if (before > 0 && IsKeyword(tokens[before - 1], "NOT"))
            at = before - 1;
        tokens[i].text = "ILIKE";
        // Must come after the line above: without NOT both lines change the same token, and the
        // other order would overwrite the COLLATE.
        tokens[at].text = "COLLATE \"C\" " + tokens[at].text;
    }
}

// INSERT OR IGNORE INTO: the plain INSERT, which the caller ends with ON CONFLICT DO NOTHING.
bool InsertOrIgnore(std::vector<Token>& tokens)
{
    const std::size_t insert = NextSignificant(tokens, 0);
    const std::size_t orWord = NextSignificant(tokens, insert + 1);
    const std::size_t ignore = NextSignificant(tokens, orWord + 1);
    // The three positions ascend, so testing the last against the size covers the other two before
    // they are used as indices.
    if (ignore >= tokens.size() || !IsKeyword(tokens[insert], "INSERT") || !IsKeyword(tokens[orWord], "OR") ||
        !IsKeyword(tokens[ignore], "IGNORE"))
        return false;
    for (std::size_t k = orWord; k <= ignore; ++k)
        tokens[k] = {Kind::Space, ""};
    return true;
}

// `i` must be a valid index; the token after it may be missing.
bool IsCollateNoCase(const std::vector<Token>& tokens, std::size_t i)
{
    const std::size_t next = NextSignificant(tokens, i + 1);
    return IsKeyword(tokens[i], "COLLATE") && next < tokens.size() && IsKeyword(tokens[next], "NOCASE");
}

} // namespace

// Clears `out` first, so nothing from an earlier call survives a failure. The usual result is one
// statement; ALTER TABLE with several added columns gives several, and EXECUTE gives none but
// fills in the procedure. The word replacements run over the whole text, before the statement's
// end or verb is looked at.
HRESULT Translate(std::string_view jetSql, SqlTranslation& out, std::string& error, SqlDialect dialect)
{
    out = SqlTranslation();
    std::vector<Token> tokens;
    HRESULT hr = Tokenize(jetSql, tokens, error);
    if (FAILED(hr))
        return hr;

    for (std::size_t i = 0; i < tokens.size(); ++i)
    {
        Token& t = tokens[i];
        if (t.kind != Kind::Word)
            continue;
        std::size_t before = i;
        while (before > 0 && !IsSignificant(tokens[before - 1]))
            --before;
        // A word after a point is a column name, so t.True stays. Elsewhere TRUE and FALSE become
        // the numbers -1 and 0, which are the values Jet gives them.
        const bool qualified = before > 0 && IsPunct(tokens[before - 1], ".");
        // Both functions answer for the current connection, so the query must run on the one that
        // did the insert.
        if (EqualsNoCase(t.text, "@@IDENTITY"))
            t.text = dialect == SqlDialect::PostgreSQL ? "lastval()" : "last_insert_rowid()";
        else if (dialect == SqlDialect::PostgreSQL && EqualsNoCase(t.text, "NOCASE") && i > 0)
        {
            // Walks back to the previous significant token, because NOCASE is replaced only
            // directly after COLLATE and a column of that name must stay. The test for i > 0 above
            // keeps this subtraction from wrapping. The zrl_nocase collation has to exist in the
            // database.
            std::size_t collate = i - 1;
            while (collate > 0 && !IsSignificant(tokens[collate]))
                --collate;
            if (IsCollateNoCase(tokens, collate))
                t.text = "zrl_nocase";
        }
        else if (!qualified && EqualsNoCase(t.text, "TRUE"))
            t = {Kind::Number, "-1"};
        else if (!qualified && EqualsNoCase(t.text, "FALSE"))
            t = {Kind::Number, "0"};
    }

    bool ignoreConflicts = false;
    if (dialect == SqlDialect::PostgreSQL)
    {
        // The PostgreSQL passes come before the rewrites by verb, because ALTER TABLE and EXECUTE
        // copy token texts into `out` and would otherwise carry the old names and parameter marks.
        // Changed names keep their kind, so IsIdentifier still accepts them.
        for (Token& t : tokens)
            if (t.kind == Kind::Name)
                t.text = PostgresName(t.text);
        NumberParameters(tokens);
        ScalarMinMax(tokens);
        CaseInsensitiveLike(tokens);
        ignoreConflicts = InsertOrIgnore(tokens);
    }

    bool clean = true;
    const std::size_t end = StatementEnd(tokens, clean);
    const std::size_t first = NextSignificant(tokens, 0);
    // Text that is empty, holds comments alone or has more behind a ';' skips the rewrites by verb
    // and goes on as one string.
    if (first < end && clean)
    {
        const Token& verb = tokens[first];
        const std::size_t second = NextSignificant(tokens, first + 1);
        if (IsKeyword(verb, "EXECUTE") || IsKeyword(verb, "EXEC"))
            return TranslateExecute(tokens, end, out, error);
        // When the ALTER TABLE is of another form, the call returns false and the statement is
        // joined unchanged at the end.
        if (IsKeyword(verb, "ALTER") && second < end && IsKeyword(tokens[second], "TABLE") &&
            TranslateAlterTable(tokens, end, out.statements, dialect))
            return S_OK;
        if (IsKeyword(verb, "CREATE") && second < end && IsKeyword(tokens[second], "TABLE"))
            TranslateCreateTable(tokens, end, dialect);
        else if (IsKeyword(verb, "UPDATE"))
            TranslateUpdate(tokens, end);
        else if (IsKeyword(verb, "DELETE"))
            TranslateDelete(tokens, end);
        else if (IsKeyword(verb, "SELECT"))
            TranslateFromDual(tokens, end);
    }
    // The clause belongs before the ';', so the text is joined in two parts around it: "INSERT
    // INTO t VALUES (1);" ends in "VALUES (1) ON CONFLICT DO NOTHING;".
    if (ignoreConflicts && clean)
        out.statements.push_back(Join(tokens, 0, end) + " ON CONFLICT DO NOTHING" + Join(tokens, end, tokens.size()));
    else
        out.statements.push_back(Join(tokens, 0, tokens.size()));
    return S_OK;
}

// For callers that need exactly one statement. An empty result covers a failed translation, an
// EXECUTE and an ALTER TABLE that splits into several; the error text is not passed on.
std::string TranslateStatement(std::string_view jetSql, SqlDialect dialect)
{
    SqlTranslation translation;
    std::string error;
    if (FAILED(Translate(jetSql, translation, error, dialect)) || translation.statements.size() != 1)
        return {};
    return translation.statements.front();
}

namespace {

// The statements of a script: split at depth-0 ';', except inside a trigger's BEGIN ... END.
std::vector<std::vector<Token>> SplitScript(const std::vector<Token>& tokens)
{
    // Starts with one empty statement, and a final ';' opens another that may stay empty;
    // TranslateScript passes over those.
    std::vector<std::vector<Token>> statements(1);
    bool trigger = false;
    bool inBody = false;
    for (const Token& t : tokens)
    {
        std::vector<Token>& current = statements.back();
        // True until the current statement has a significant token, which lets stray semicolons be
        // dropped instead of producing empty statements.
        const bool first = std::none_of(current.begin(), current.end(), IsSignificant);
        if (first && IsPunct(t, ";"))
            continue;
        if (IsPunct(t, ";") && (!trigger || !inBody))
        {
            statements.emplace_back();
            trigger = false;
            continue;
        }
        current.push_back(t);
        // The count includes the token just added, so TRIGGER must be among the first three words,
        // as in CREATE TEMP TRIGGER. Further on it is an ordinary name. DROP TRIGGER sets the flag
        // too, but without a BEGIN its ';' still ends it.
        if (IsKeyword(t, "TRIGGER") && std::count_if(current.begin(), current.end(), IsSignificant) <= 3)
            trigger = true;
        if (trigger && IsKeyword(t, "BEGIN"))
            inBody = true;
        if (trigger && inBody && IsKeyword(t, "END"))
            inBody = false;
    }
    return statements;
}

// Gives tokens.size() when the word is missing, which lets TranslateTrigger detect a missing part
// by comparing positions.
std::size_t FindKeyword(const std::vector<Token>& tokens, std::size_t from, std::string_view word)
{
    for (std::size_t i = from; i < tokens.size(); ++i)
        if (IsKeyword(tokens[i], word))
            return i;
    return tokens.size();
}

// CREATE TRIGGER name timing event ON table [FOR EACH ROW] [WHEN cond] BEGIN body END: a trigger
// function holding the body, and the trigger that runs it for each row when cond holds.
HRESULT TranslateTrigger(const std::vector<Token>& tokens, std::vector<std::string>& out, std::string& error)
{
    const std::size_t triggerWord = FindKeyword(tokens, 0, "TRIGGER");
    const std::size_t name = NextSignificant(tokens, triggerWord + 1);
    const std::size_t on = FindKeyword(tokens, name + 1, "ON");
    const std::size_t begin = FindKeyword(tokens, name + 1, "BEGIN");
    std::size_t end = tokens.size();
    while (end > 0 && !IsKeyword(tokens[end - 1], "END"))
        --end;
    // Requires the order name, ON, BEGIN, END. `end` lies one past the last END, so `end - 1` is
    // that word itself, and a missing ON shows as a position not before BEGIN.
    if (name >= tokens.size() || on >= begin || begin >= tokens.size() || end == 0 || end - 1 <= begin)
    {
        error = "a trigger that is not CREATE TRIGGER name ... ON table ... BEGIN ... END";
        return DB_E_ERRORSINCOMMAND;
    }
    const std::string triggerName = tokens[name].text;
    const std::size_t table = NextSignificant(tokens, on + 1);
    std::size_t when = FindKeyword(tokens, table + 1, "WHEN");
    // A WHEN behind BEGIN belongs to a CASE in the body. Setting `when` to `begin` marks the
    // trigger as having no condition.
    if (when > begin)
        when = begin;
    std::string body;
    std::vector<Token> statement;
    for (std::size_t i = begin + 1; i < end - 1; ++i)
    {
        if (!IsPunct(tokens[i], ";"))
        {
            statement.push_back(tokens[i]);
            continue;
        }
        if (std::any_of(statement.begin(), statement.end(), IsSignificant))
        {
            SqlTranslation translated;
            // Body statements take the same route as free-standing ones, so parameters, names and
            // functions are rewritten alike. SQLite requires a ';' after each statement in a body,
            // which is what releases the collected tokens here.
            HRESULT hr = Translate(Join(statement, 0, statement.size()), translated, error, SqlDialect::PostgreSQL);
            if (FAILED(hr))
                return hr;
            for (const std::string& text : translated.statements)
                body += "    " + text + ";\n";
        }
        statement.clear();
    }
    std::string condition;
    // Translate expects a statement, so the condition is dressed as a SELECT and the 7 characters
    // of "SELECT " are cut off again. "NEW.Flag = TRUE" comes back as "NEW.Flag = -1" and ends up
    // inside WHEN ( ).
    if (when < begin)
    {
        SqlTranslation translated;
        HRESULT hr =
            Translate("SELECT " + JoinNormalised(tokens, when + 1, begin), translated, error, SqlDialect::PostgreSQL);
        if (FAILED(hr))
            return hr;
        condition = " WHEN (" + translated.statements.front().substr(7) + ")";
    }
    // The function goes first because the trigger refers to it: a trigger Fix gives the function
    // Fix_fn and the trigger "0_Fix". Dollar quoting lets the body keep its single quotes
    // undoubled. PostgreSQL ignores the result of an AFTER row trigger, so NULL will do.
    out.push_back("CREATE FUNCTION " + triggerName + "_fn() RETURNS trigger LANGUAGE plpgsql AS $zrl$\nBEGIN\n" + body +
                  "    RETURN NULL;\nEND\n$zrl$");
    // PostgreSQL runs a row's AFTER triggers in the order of their names, and its foreign-key checks
    // are triggers named "RI_...": a trigger that mends a row for its check must sort before them.
    out.push_back("CREATE TRIGGER \"0_" + triggerName + "\" " + JoinNormalised(tokens, name + 1, table + 1) +
                  " FOR EACH ROW" + condition + " EXECUTE FUNCTION " + triggerName + "_fn()");
    return S_OK;
}

} // namespace

// Replaces the contents of `statements` with SQL ready to run one by one, in script order. On
// failure it keeps those translated before the failing one, so callers must check the result
// before running them.
HRESULT TranslateScript(std::string_view script, SqlDialect dialect, std::vector<std::string>& statements,
                        std::string& error)
{
    statements.clear();
    std::vector<Token> tokens;
    HRESULT hr = Tokenize(script, tokens, error);
    if (FAILED(hr))
        return hr;
    for (const std::vector<Token>& statement : SplitScript(tokens))
    {
        const std::size_t first = NextSignificant(statement, 0);
        if (first >= statement.size())
            continue;
        const std::size_t second = NextSignificant(statement, first + 1);
        if (IsKeyword(statement[first], "PRAGMA") || IsKeyword(statement[first], "BEGIN") ||
            IsKeyword(statement[first], "COMMIT") || IsKeyword(statement[first], "END"))
            continue;
        const bool trigger = IsKeyword(statement[first], "CREATE") && second < statement.size() &&
                             IsKeyword(statement[second], "TRIGGER");
        if (trigger && dialect == SqlDialect::PostgreSQL)
        {
            hr = TranslateTrigger(statement, statements, error);
            if (FAILED(hr))
                return hr;
            continue;
        }
        // Joined without comments and from the first significant token, so the text starts with
        // its verb.
        const std::string text = JoinNormalised(statement, first, statement.size());
        if (trigger)
        {
            // The trigger is already in SQLite's own syntax, and its body holds semicolons that
            // Translate would take for the end of the statement.
            statements.push_back(text);
            continue;
        }
        SqlTranslation translated;
        hr = Translate(text, translated, error, dialect);
        if (FAILED(hr))
            return hr;
        statements.insert(statements.end(), translated.statements.begin(), translated.statements.end());
    }
    return S_OK;
}

// Gives the bracketed form that Tokenize reads back as one Name, which Translate turns into a
// quoted identifier for PostgreSQL: Order Items becomes [Order Items]. A name that is empty or
// contains ']' or a NUL cannot be written this way and gives an empty string, so callers must test
// for that before building SQL with it.
std::string QuoteIdentifier(std::string_view name)
{
    if (name.empty() || name.find(']') != std::string_view::npos || name.find('\0') != std::string_view::npos)
        return {};
    return "[" + std::string(name) + "]";
}

} // namespace zrl::db
