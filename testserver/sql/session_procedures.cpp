// EXEC and RPC calls: the system procedures, sp_executesql and the prepared statements.

#include "sql/session_impl.h"

namespace tds {

/// EXEC name args, tokens [b, e) after the EXEC keyword.
void Session::Impl::execute(Run &run, std::size_t b, std::size_t e)
{
    const auto &t = run.tokens;
    std::size_t k = b;
    if (k < e && t[k].isSymbol("(")) {
        // EXEC ('dynamic sql'): its own scope, as in SQL Server.
        auto v = evaluate(run, k + 1, std::min(run.match[k], e), "");
        // An empty result ends the statement without running anything or touching the nesting
        // count.
        if (!v) {
            return;
        }
        // The counter goes up before the test, so the seventeenth nested level fails, and the
        // decrement puts it back because that level never runs.
        if (++nesting > 16) {
            --nesting;
            fail(run, makeError(217, 16,
                                "Maximum stored procedure, function, trigger, or view "
                                "nesting level exceeded (limit 16).",
                                t[b].line));
            return;
        }
        // A fresh, empty scope: the dynamic text sees none of the caller's variables and its own
        // variables vanish when it ends.
        Variables scope;
        runText(displayValue(*v), run.sink, scope);
        --nesting;
        return;
    }
    std::string returnVar;
    // EXEC @rc = name ... form: the variable that takes the procedure's return status, kept
    // lower-cased like every variable lookup.
    if (k + 1 < e && t[k].kind == TokenKind::Variable && t[k + 1].isSymbol("=")) {
        returnVar = toLower(t[k].text);
        k += 2;
    }
    std::string procName;
    // name, db..name or db.dbo.name: a name continues only after a dot.
    bool expectName = true;
    // A dot is always taken and a name only right after a dot or at the start, so db..sp_columns
    // builds "db..sp_columns" and two names in a row stop the loop.
    while (k < e && ((expectName && t[k].isName()) || t[k].isSymbol("."))) {
        if (t[k].isSymbol(".")) {
            procName += ".";
            expectName = true;
        } else {
            // Quoted names keep their brackets, so "[my proc]" still reads as one part when the
            // full name is split later.
            procName += t[k].kind == TokenKind::QuotedName ? "[" + t[k].text + "]" : t[k].text;
            expectName = false;
        }
        ++k;
    }
    if (procName.empty()) {
        fail(run,
             makeError(102, 15, "Incorrect syntax near '" + (k < e ? t[k].text : "EXEC") + "'.",
                       k < e ? t[k].line : 1));
        return;
    }
    std::vector<RpcParam> params;
    // The caller's variable each OUTPUT argument names (empty for the others).
    std::vector<std::string> outputVars;
    std::size_t start = k;
    // q runs up to e inclusive, and q == e acts as a closing comma for the last argument. Because
    // start < e is checked, a trailing comma adds no empty argument, while "1,,2" gives a middle
    // argument with no tokens, which argumentValue accepts.
    for (std::size_t q = k; q <= e && start < e; ++q) {
        if (q < e && !t[q].isSymbol(",")) {
            continue;
        }
        RpcParam p;
        std::size_t pb = start;
        std::size_t pe = q;
        start = q + 1;
        // @name = value names the procedure's parameter; the value's tokens start after the '='.
        if (pe > pb + 1 && t[pb].kind == TokenKind::Variable && t[pb + 1].isSymbol("=")) {
            p.name = t[pb].text;
            pb += 2;
        }
        // Trailing OUTPUT or OUT words are stripped before the value is read, so "@x OUTPUT"
        // leaves the single token @x.
        while (pe > pb && (t[pe - 1].is("OUTPUT") || t[pe - 1].is("OUT"))) {
            p.output = true;
            --pe;
        }
        if (!argumentValue(run, pb, pe, p)) {
            return;
        }
        // Only a bare variable can take an output value back. The list stays parallel to params,
        // so an index found below picks both the argument and its variable.
        outputVars.push_back(p.output && pe == pb + 1 && t[pb].kind == TokenKind::Variable
                                 ? toLower(t[pb].text)
                                 : std::string());
        params.push_back(std::move(p));
    }
    // A declared return variable is set to 0 before the call; an undeclared one is ignored.
    if (!returnVar.empty()) {
        auto it = run.vars.find(returnVar);
        if (it != run.vars.end()) {
            it->second.value = Value{Value::Integer, 0, 0, {}};
        }
    }
    std::vector<ProcedureOutput> outputs;
    {
        // Restored however the call ends: a later request must not find this list.
        struct Restore
        {
            // A reference to the member, so the destructor writes the saved pointer back even if
            // callProcedure throws.
            std::vector<ProcedureOutput> *&slot;
            std::vector<ProcedureOutput> *outer;
            ~Restore() { slot = outer; }
        } restore{callerOutputs, callerOutputs};
        // While this points at the local list, giveOutput collects output values here instead of
        // sending them to the client.
        callerOutputs = &outputs;
        callProcedure(run, procName, params);
    }
    // Each value goes to the variable of the argument it belongs to: by the parameter's
    // name, else in order among the unnamed OUTPUT arguments.
    std::vector<bool> given(params.size(), false);
    // Each collected output goes first to an OUTPUT argument with the same name, ignoring case;
    // failing that, to the first unnamed OUTPUT argument not yet filled.
    for (const ProcedureOutput &o : outputs) {
        std::size_t found = params.size();
        for (std::size_t q = 0; q < params.size() && found == params.size(); ++q) {
            if (params[q].output && !params[q].name.empty() && iequals(params[q].name, o.name)) {
                found = q;
            }
        }
        for (std::size_t q = 0; q < params.size() && found == params.size(); ++q) {
            if (params[q].output && params[q].name.empty() && !given[q]) {
                found = q;
            }
        }
        // An output with no matching OUTPUT argument is dropped.
        if (found == params.size()) {
            continue;
        }
        given[found] = true;
        // An OUTPUT argument that was not a bare variable has an empty name here, so the lookup
        // misses and the value is discarded.
        auto it = run.vars.find(outputVars[found]);
        if (it != run.vars.end()) {
            it->second.value = o.value;
        }
    }
}

void Session::Impl::giveOutput(Run &run, const std::string &name, const ColumnInfo &type,
                               const Value &value)
{
    // Inside an EXEC the value goes to the calling batch's list; at the top level it goes to the
    // client as a return value.
    if (callerOutputs != nullptr) {
        callerOutputs->push_back(ProcedureOutput{name, value});
    } else {
        // The cell borrows value's bytes, so it is handed to the sink while value is still alive.
        run.sink.returnValue(name, type, cellOf(value));
    }
}

bool Session::Impl::argumentValue(Run &run, std::size_t b, std::size_t e, RpcParam &p)
{
    const auto &t = run.tokens;
    if (e == b) {
        return true; // empty: NULL
    }
    // A sign is folded in only when it is followed by exactly one number token. "-5" sets negative
    // and moves b to the 5.
    bool negative = false;
    if (e == b + 2 && (t[b].isSymbol("-") || t[b].isSymbol("+")) &&
        t[b + 1].kind == TokenKind::Number) {
        negative = t[b].isSymbol("-");
        ++b;
    }
    // Anything but one remaining token is a syntax error naming the first of them.
    if (e != b + 1) {
        fail(run, makeError(102, 15, "Incorrect syntax near '" + t[b].text + "'.", t[b].line));
        return false;
    }
    const Token &x = t[b];
    // Set here; the Variable and Word cases may turn it back to true.
    p.isNull = false;
    switch (x.kind) {
    case TokenKind::String:
    case TokenKind::QuotedName:
        p.value = x.text;
        break;
    case TokenKind::Number:
        // Text with no '.', 'e' or 'E' is an integer: "42" gives i = 42, while "1.5" or "1e3" is
        // read as a real. The text keeps the sign, so "-5" is stored as "-5".
        if (x.text.find_first_of(".eE") == std::string::npos) {
            p.isInteger = true;
            p.i = std::strtoll(x.text.c_str(), nullptr, 10) * (negative ? -1 : 1);
        } else {
            p.isReal = true;
            p.d = std::strtod(x.text.c_str(), nullptr) * (negative ? -1 : 1);
        }
        p.value = (negative ? "-" : "") + x.text;
        break;
    case TokenKind::Binary: {
        p.isBinary = true;
        // An odd digit count gets a leading zero, so "ABC" becomes "0ABC" and yields the bytes
        // 0x0A and 0xBC.
        std::string hex = x.text.size() % 2 == 1 ? "0" + x.text : x.text;
        for (std::size_t q = 0; q + 1 < hex.size(); q += 2) {
            p.value.push_back(static_cast<char>(std::stoi(hex.substr(q, 2), nullptr, 16)));
        }
        break;
    }
    case TokenKind::Variable: {
        // Variables are looked up by their lower-cased name, the same key execute uses for OUTPUT
        // targets.
        auto it = run.vars.find(toLower(x.text));
        if (it == run.vars.end()) {
            fail(run, makeError(137, 15, "Must declare the scalar variable \"" + x.text + "\".",
                                x.line, 2));
            return false;
        }
        const Value &v = it->second.value;
        p.isNull = v.kind == Value::Null;
        p.isInteger = v.kind == Value::Integer;
        p.isReal = v.kind == Value::Real;
        p.isBinary = v.kind == Value::Blob;
        p.i = v.i;
        p.d = v.d;
        // Integers carry their decimal text; every other kind passes its string member along.
        p.value = v.kind == Value::Integer ? std::to_string(v.i) : v.s;
        break;
    }
    case TokenKind::Word:
        // DEFAULT is passed the same as NULL.
        if (x.is("NULL") || x.is("DEFAULT")) {
            p.isNull = true;
        } else {
            p.value = x.text; // unquoted strings are allowed as procedure arguments
        }
        break;
    default:
        fail(run, makeError(102, 15, "Incorrect syntax near '" + x.text + "'.", x.line));
        return false;
    }
    return true;
}

void Session::Impl::callProcedure(Run &run, const std::string &fullName,
                                  const std::vector<RpcParam> &params)
{
    // The procedure is chosen by its last name part, lower-cased; with three or more parts, the
    // third from the end is the database.
    const std::vector<std::string> parts = nameParts(fullName);
    const std::string name = toLower(parts.back());
    std::string qualifier;
    if (parts.size() >= 3) {
        qualifier = parts[parts.size() - 3];
    }
    if (name == "sp_executesql") {
        spExecuteSql(run, params);
    } else if (name == "sp_prepare") {
        spPrepare(run, params, false);
    } else if (name == "sp_prepexec") {
        spPrepare(run, params, true);
    } else if (name == "sp_execute") {
        spExecute(run, params);
    } else if (name == "sp_unprepare") {
        // The handle comes from an integer argument or from parsing its text. Even with no
        // argument, the call still ends with done.
        if (!params.empty()) {
            prepared.erase(static_cast<int>(
                params[0].isInteger ? params[0].i
                                    : std::strtoll(params[0].value.c_str(), nullptr, 10)));
        }
        done(run);
    } else if (name == "tds_raise_errors") {
        raiseErrors(run, params);
    } else {
        // Any other name goes to the catalog procedures, normally against the session's own
        // database.
        CatalogContext ctx;
        ctx.db = db;
        ctx.database = state.database;
        ctx.dataDir = state.dataDir;
        sqlite3 *other = nullptr;
        // master.dbo.sp_tables names the system procedure, not a context switch.
        if (!qualifier.empty() && !iequals(qualifier, state.database) &&
            !iequals(qualifier, "master")) {
            // [otherdb]..sp_columns runs in that database.
            const auto found = findDatabase(state.dataDir, qualifier);
            // An unknown database fails with 911 before anything runs.
            if (!found) {
                fail(run, makeError(911, 16,
                                    "Database '" + qualifier +
                                        "' does not exist. Make sure that the name is "
                                        "entered correctly.",
                                    1));
                return;
            }
            // The other database is opened only for this call and closed right after it. If it
            // fails to open, ctx.db is null and the call reports the procedure as not found.
            other = openDatabaseFile(databasePath(state.dataDir, *found), busyTimeoutMs);
            ctx.db = other;
            ctx.database = *found;
        }
        const bool known = ctx.db != nullptr && runCatalogProcedure(name, ctx, params, run.sink);
        if (other != nullptr) {
            sqlite3_close_v2(other);
        }
        if (!known) {
            fail(run, makeError(2812, 16, "Could not find stored procedure '" + parts.back() + "'.",
                                1, 62));
            return;
        }
        // A catalog procedure that ran clears the session's last error.
        state.lastError = 0;
    }
}

/// tds_raise_errors @count: what a procedure that calls RAISERROR in a loop sends, in one
/// reply: @count errors of severity 16, then the procedure's end flagged as failed. Kept for
/// the clients' tests, which need a reply carrying a great many messages.
void Session::Impl::raiseErrors(Run &run, const std::vector<RpcParam> &params)
{
    long long count = 0;
    // A missing or NULL count, or a negative one, raises nothing, sets the last error to 0 and
    // sends a done that is not flagged as failed.
    if (!params.empty() && !params[0].isNull) {
        count =
            params[0].isInteger ? params[0].i : std::strtoll(params[0].value.c_str(), nullptr, 10);
    }
    const std::string total = std::to_string(count);
    for (long long i = 1; i <= count; ++i) {
        // Cancellation is checked only every 256th message; a cancelled run stops without sending
        // the final done.
        if (i % 256 == 0 && run.sink.cancelled()) {
            return;
        }
        Message m =
            makeError(50000, 16, "Error " + std::to_string(i) + " of " + total + " raised.", 1, 1);
        // Raised inside the procedure, so SQL Server names it.
        m.procedure = "tds_raise_errors";
        run.sink.error(m);
    }
    state.lastError = count > 0 ? 50000 : 0;
    run.sink.statementDone(false, 0, count > 0);
}

/// Binds the values after the fixed leading parameters to the declared ones and
/// runs the statement text with them.
void Session::Impl::runParameterized(Run &run, const std::string &statement,
                                     const std::string &decls, const std::vector<RpcParam> &values)
{
    // A fresh scope with only the declared parameters. A type that fails to parse leaves the
    // variable's default type.
    Variables vars;
    const std::vector<Declaration> declared = parseDeclarations(decls);
    for (const Declaration &d : declared) {
        Variable v;
        if (auto type = parseTypeName(d.typeText)) {
            v.type = *type;
            v.typeText = d.typeText;
        }
        vars[d.name] = std::move(v);
    }
    std::size_t position = 0;
    std::vector<bool> supplied(declared.size(), false);
    // The declared parameters whose values go back to the client, in the call's order.
    std::vector<std::size_t> outputs;
    // Named values bind by name, ignoring case; unnamed ones take the next declared slot in order.
    // With "@a int, @b int" and the values (@b = 2, 1), @b gets 2 and the unnamed 1 goes to @a.
    for (const RpcParam &p : values) {
        std::size_t index = declared.size();
        if (!p.name.empty()) {
            for (std::size_t k = 0; k < declared.size(); ++k) {
                if (iequals(declared[k].name, p.name)) {
                    index = k;
                    break;
                }
            }
        } else {
            index = position++;
        }
        // A name not declared, or more unnamed values than declarations, fails with 8145.
        if (index >= declared.size()) {
            fail(run, makeError(8145, 16,
                                (p.name.empty() ? std::string("A parameter") : p.name) +
                                    " is not a parameter for procedure sp_executesql.",
                                1));
            return;
        }
        if (p.output && !declared[index].output) {
            fail(run, makeError(8162, 16,
                                "The formal parameter \"" + declared[index].name +
                                    "\" was not declared as an OUTPUT parameter, but the actual "
                                    "parameter passed in requested output.",
                                1));
            return;
        }
        if (p.output) {
            outputs.push_back(index);
        }
        supplied[index] = true;
        // A value given twice for one parameter keeps the later one.
        vars[declared[index].name].value = valueOfParam(p);
    }
    for (std::size_t k = 0; k < declared.size(); ++k) {
        // Only non-OUTPUT parameters must be supplied; an unsupplied OUTPUT parameter starts with
        // the variable's default value.
        if (!supplied[k] && !declared[k].output) {
            fail(run,
                 makeError(8178, 16,
                           "The parameterized query '(" + decls + ")' expects the parameter '" +
                               declared[k].name + "', which was not supplied.",
                           1));
            return;
        }
    }
    if (++nesting > 16) {
        --nesting;
        fail(run, makeError(217, 16,
                            "Maximum stored procedure, function, trigger, or view nesting "
                            "level exceeded (limit 16).",
                            1));
        return;
    }
    // The statement text may change the variables, and the outputs below read them after it ends.
    runText(statement, run.sink, vars);
    --nesting;
    // Values go back in the order the call listed its OUTPUT arguments; a parameter listed twice
    // is sent twice.
    for (std::size_t index : outputs) {
        const Variable &v = vars[declared[index].name];
        giveOutput(run, declared[index].name, v.type, v.value);
    }
}

std::string Session::Impl::textOf(const RpcParam *p)
{
    // An absent or NULL parameter reads as empty text.
    return p == nullptr || p->isNull ? std::string() : p->value;
}

/// Splits a call's parameters into the procedure's leading fixed ones, each given by
/// name or else by position, and the rest (the statement's values).
std::vector<const RpcParam *> Session::Impl::takeFixed(const std::vector<RpcParam> &params,
                                                       std::initializer_list<const char *> names,
                                                       std::vector<RpcParam> &rest)
{
    std::vector<const RpcParam *> fixed;
    std::vector<bool> taken(params.size(), false);
    // Each fixed name takes, in turn, the first untaken parameter with that name, else the first
    // untaken unnamed one. With names @stmt, @params and the call (@params = '...', 'select 1'),
    // @stmt gets 'select 1' and @params gets the named one.
    for (const char *name : names) {
        const RpcParam *found = nullptr;
        for (std::size_t k = 0; k < params.size() && found == nullptr; ++k) {
            if (!taken[k] && !params[k].name.empty() && iequals(params[k].name, name)) {
                found = &params[k];
                taken[k] = true;
            }
        }
        for (std::size_t k = 0; k < params.size() && found == nullptr; ++k) {
            if (!taken[k] && params[k].name.empty()) {
                found = &params[k];
                taken[k] = true;
            }
        }
        // A null pointer stands for a fixed parameter that was not given. The pointers point into
        // params, so params must outlive them.
        fixed.push_back(found);
    }
    // The parameters left over keep their original order for positional binding.
    for (std::size_t k = 0; k < params.size(); ++k) {
        if (!taken[k]) {
            rest.push_back(params[k]);
        }
    }
    return fixed;
}

/// A variable's value as the protocol takes a cell; it points into value.
Cell Session::Impl::cellOf(const Value &value)
{
    Cell c;
    switch (value.kind) {
    // NULL leaves the cell as default-constructed.
    case Value::Null:
        break;
    case Value::Integer:
        c.kind = Cell::Integer;
        c.i = value.i;
        break;
    case Value::Real:
        c.kind = Cell::Real;
        c.d = value.d;
        break;
    case Value::Text:
    case Value::Blob:
        c.kind = value.kind == Value::Text ? Cell::Text : Cell::Blob;
        c.p = value.s.data();
        c.n = value.s.size();
        break;
    }
    return c;
}

void Session::Impl::spExecuteSql(Run &run, const std::vector<RpcParam> &params)
{
    std::vector<RpcParam> values;
    // A copy, so renaming @statement does not change the caller's list; the fixed pointers below
    // point into this copy.
    std::vector<RpcParam> named = params;
    // SQL Server calls the first parameter @stmt; some clients say @statement.
    for (RpcParam &p : named) {
        if (iequals(p.name, "@statement")) {
            p.name = "@stmt";
        }
    }
    const auto fixed = takeFixed(named, {"@stmt", "@params"}, values);
    const RpcParam *stmt = fixed[0];
    // A missing or NULL statement fails with 201.
    if (stmt == nullptr || stmt->isNull) {
        fail(run, makeError(201, 16,
                            "Procedure or function 'sp_executesql' expects parameter "
                            "'@statement', which was not supplied.",
                            1, 4));
        return;
    }
    runParameterized(run, stmt->value, textOf(fixed[1]), values);
}

void Session::Impl::spPrepare(Run &run, const std::vector<RpcParam> &params, bool executeToo)
{
    // sp_prepare / sp_prepexec: @handle OUTPUT, @params, @stmt, then options or values.
    std::vector<RpcParam> values;
    // sp_prepexec has no @options, so a fourth unnamed argument becomes the statement's first
    // value; sp_prepare takes it as options and never uses it.
    const auto fixed = executeToo
                           ? takeFixed(params, {"@handle", "@params", "@stmt"}, values)
                           : takeFixed(params, {"@handle", "@params", "@stmt", "@options"}, values);
    const RpcParam *handleParam = fixed[0];
    const RpcParam *decls = fixed[1];
    const RpcParam *stmt = fixed[2];
    if (stmt == nullptr || stmt->isNull) {
        fail(run, makeError(201, 16,
                            std::string("Procedure or function '") +
                                (executeToo ? "sp_prepexec" : "sp_prepare") +
                                "' expects parameter '@stmt', which was not supplied.",
                            1, 4));
        return;
    }
    // Handles come from a counter and are not reused here, even after sp_unprepare.
    const int handle = nextHandle++;
    // Stored before anything runs, so the handle stays valid even if the execution below fails.
    prepared[handle] = PreparedText{stmt->value, textOf(decls)};
    // The handle first: an unnamed output parameter is matched by order.
    ColumnInfo intType;
    intType.type = SqlType::Int;
    // The output keeps the caller's name for the handle, or an empty name when the handle came
    // unnamed or was not given.
    giveOutput(run, handleParam != nullptr ? handleParam->name : std::string(), intType,
               Value{Value::Integer, handle, 0, {}});
    if (executeToo) {
        runParameterized(run, stmt->value, textOf(decls), values);
    } else {
        describePrepared(run, stmt->value, textOf(decls));
    }
}

/// sp_prepare answers with the result's column descriptions, so that a client can
/// ask for them before executing.
void Session::Impl::describePrepared(Run &run, const std::string &statement,
                                     const std::string &decls)
{
    // The declared parameters get their types so that the translation can type expressions that
    // use them.
    Variables vars;
    for (const Declaration &d : parseDeclarations(decls)) {
        Variable v;
        if (auto type = parseTypeName(d.typeText)) {
            v.type = *type;
            v.typeText = d.typeText;
        }
        vars[d.name] = std::move(v);
    }
    std::vector<Token> tokens;
    std::vector<Statement> statements;
    // Text that fails to tokenize or parse, or that is not one plain statement, gets a bare done
    // with no column description.
    if (tokenize(statement, tokens) || parseBatch(tokens, statements) || statements.size() != 1 ||
        statements[0].kind != Statement::Kind::Plain) {
        done(run);
        return;
    }
    const auto match = matchParentheses(tokens);
    Translation tr =
        translateStatement(tokens, match, statements[0].begin, statements[0].end, typesOf(vars));
    sqlite3_stmt *st = nullptr;
    // A non-query or a statement SQLite cannot prepare also gets a bare done; finalizing a null
    // statement is a no-op in SQLite.
    if (tr.error || !tr.isQuery ||
        sqlite3_prepare_v2(db, tr.sql.c_str(), static_cast<int>(tr.sql.size()), &st, nullptr) !=
            SQLITE_OK ||
        st == nullptr) {
        sqlite3_finalize(st);
        done(run);
        return;
    }
    std::vector<ColumnInfo> cols;
    for (int k = 0; k < sqlite3_column_count(st); ++k) {
        cols.push_back(describeColumn(st, k, false, &tr));
    }
    sqlite3_finalize(st);
    // A query with no columns sends no column description.
    if (!cols.empty()) {
        run.sink.columns(cols);
    }
    done(run);
}

void Session::Impl::spExecute(Run &run, const std::vector<RpcParam> &params)
{
    std::vector<RpcParam> values;
    const RpcParam *handleParam = takeFixed(params, {"@handle"}, values)[0];
    // A missing or NULL handle becomes -1; a handle given as text is parsed.
    const std::int64_t handle =
        handleParam == nullptr || handleParam->isNull
            ? -1
            : (handleParam->isInteger ? handleParam->i
                                      : std::strtoll(handleParam->value.c_str(), nullptr, 10));
    auto it = prepared.find(static_cast<int>(handle));
    if (it == prepared.end()) {
        fail(run, makeError(8179, 16,
                            "Could not find prepared statement with handle " +
                                std::to_string(handle) + ".",
                            1));
        return;
    }
    // A copy, because the statement being run may prepare or unprepare statements and change the
    // map this entry lives in.
    const PreparedText text = it->second;
    runParameterized(run, text.statement, text.declarations, values);
}

} // namespace tds
