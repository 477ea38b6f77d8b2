// tedious against the test server, for the conformance suite: one connection, then a list
// of steps, each answered by one JSON line on stdout.
//
// The request is one JSON object on stdin (so that the password never shows in a process
// list): {port, user, password, database, tdsVersion, encrypt, ca, serverName,
// trustServerCertificate, steps: [...]}. A step is one of
//   {"query": SQL}                       rows, columns with tedious's type names, error
//                                        ("params": [{name, type, value}] makes it an RPC
//                                        of sp_executesql with typed parameters;
//                                        "batch": true sends a batch instead of an RPC;
//                                        a parameter with "output": true is an OUTPUT one,
//                                        its value comes back in "outputs")
//   {"proc": NAME, "params": [...]}      an RPC of that procedure, answered as a query
//   {"tran": "begin"|"save"|"rollback"|"commit", "name": N}
//                                        the transaction manager request, answered with
//                                        tedious's error or none
//   {"cancel": SQL, "afterMs": N}        cancels N ms after sending; how long the answer took
//                                        ("batch": true sends SQL as a batch, not an RPC)
//   {"reset": true}                      Connection.reset (RESETCONNECTION on the next request)
// The first line says whether the login worked: {"connected": true} or {"loginError": ...}.
// With "instanceName" and "browserPort" in the request, tedious's own SQL Server Browser
// lookup (the one a HOST\INSTANCE login runs, asked here at that UDP port instead of 1434)
// finds the TCP port first: the first line is then {"lookup": port} or {"lookupError": ...},
// and the login follows on the port it found.
'use strict';

const fs = require('fs');
const { Connection, Request, TYPES } = require('tedious');

function emit(obj) {
  process.stdout.write(JSON.stringify(obj) + '\n');
}

function plain(value) {
  if (value === null || value === undefined) {
    return null;
  }
  if (Buffer.isBuffer(value)) {
    return { hex: value.toString('hex') };
  }
  if (value instanceof Date) {
    return { date: value.toISOString() };
  }
  if (typeof value === 'object') {
    return String(value);
  }
  return value;
}

function errorOf(err) {
  if (!err) {
    return null;
  }
  return {
    code: err.code || null,
    number: err.number === undefined ? null : err.number,
    state: err.state === undefined ? null : err.state,
    class: err.class === undefined ? null : err.class,
    message: String(err.message),
  };
}

function runQuery(connection, sql, params, asBatch, procName) {
  return new Promise((resolve) => {
    const result = { query: sql, columns: [], rows: [], rowCount: null, error: null, infos: [],
      outputs: [] };
    const request = new Request(sql, (err, rowCount) => {
      result.error = errorOf(err);
      result.rowCount = rowCount === undefined ? null : rowCount;
      resolve(result);
    });
    request.on('columnMetadata', (columns) => {
      result.columns = columns.map((c) => ({
        name: c.colName,
        type: c.type.name,
        id: c.type.id,
        precision: c.precision === undefined ? null : c.precision,
        scale: c.scale === undefined ? null : c.scale,
        dataLength: c.dataLength === undefined ? null : c.dataLength,
      }));
    });
    request.on('row', (columns) => {
      result.rows.push(columns.map((c) => plain(c.value)));
    });
    request.on('infoMessage', (info) => {
      result.infos.push({ number: info.number, message: String(info.message) });
    });
    request.on('returnValue', (name, value, metadata) => {
      result.outputs.push({ name, value: plain(value), type: metadata.type.name });
    });
    for (const p of params || []) {
      const options = {};
      for (const key of ['length', 'precision', 'scale']) {
        if (p[key] !== undefined) {
          options[key] = p[key];
        }
      }
      if (p.output) {
        request.addOutputParameter(p.name, TYPES[p.type], p.value, options);
      } else {
        request.addParameter(p.name, TYPES[p.type], p.value, options);
      }
    }
    if (procName !== undefined) {
      connection.callProcedure(request);
    } else if (asBatch) {
      connection.execSqlBatch(request);
    } else {
      connection.execSql(request);
    }
  });
}

function runCancel(connection, sql, afterMs, asBatch) {
  return new Promise((resolve) => {
    let cancelledAt = null;
    const request = new Request(sql, (err) => {
      const now = process.hrtime.bigint();
      resolve({
        cancel: sql,
        error: errorOf(err),
        answeredMs: cancelledAt === null ? null : Number(now - cancelledAt) / 1e6,
      });
    });
    if (asBatch) {
      connection.execSqlBatch(request);
    } else {
      connection.execSql(request);
    }
    setTimeout(() => {
      cancelledAt = process.hrtime.bigint();
      connection.cancel();
    }, afterMs);
  });
}

function runTransaction(connection, what, name) {
  return new Promise((resolve) => {
    const done = (err) => resolve({ tran: what, name, error: errorOf(err) });
    if (what === 'begin') {
      connection.beginTransaction(done, name || '');
    } else if (what === 'save') {
      connection.saveTransaction(done, name || '');
    } else if (what === 'rollback') {
      connection.rollbackTransaction(done, name || '');
    } else {
      connection.commitTransaction(done, name || '');
    }
  });
}

function runReset(connection) {
  return new Promise((resolve) => {
    connection.reset((err) => resolve({ reset: true, error: errorOf(err) }));
  });
}

async function main() {
  const req = JSON.parse(fs.readFileSync(0, 'utf8'));
  const options = {
    port: req.port,
    database: req.database || undefined,
    tdsVersion: req.tdsVersion || '7_4',
    encrypt: req.encrypt === undefined ? false : req.encrypt,
    trustServerCertificate: !!req.trustServerCertificate,
    connectTimeout: 15000,
    requestTimeout: 60000,
    rowCollectionOnRequestCompletion: false,
  };
  if (req.serverName) {
    options.serverName = req.serverName;
  }
  if (req.ca) {
    options.cryptoCredentialsDetails = { ca: fs.readFileSync(req.ca) };
  }
  if (req.instanceName) {
    const { instanceLookup } = require('tedious/lib/instance-lookup');
    try {
      options.port = await instanceLookup({
        server: req.host || '127.0.0.1',
        instanceName: req.instanceName,
        port: req.browserPort,
        timeout: 2000,
        retries: 1,
        signal: new AbortController().signal,
      });
    } catch (err) {
      emit({ lookupError: String(err && err.message ? err.message : err) });
      return 3;
    }
    emit({ lookup: options.port });
  }
  const connection = new Connection({
    server: req.host || '127.0.0.1',
    authentication: { type: 'default', options: { userName: req.user, password: req.password } },
    options,
  });
  connection.on('error', () => {});

  const connected = await new Promise((resolve) => {
    connection.on('connect', (err) => resolve(err));
    connection.connect();
  });
  if (connected) {
    emit({ loginError: errorOf(connected) });
    return 2;
  }
  emit({ connected: true });
  for (const step of req.steps || []) {
    if (step.query !== undefined) {
      emit(await runQuery(connection, step.query, step.params, !!step.batch));
    } else if (step.proc !== undefined) {
      emit(await runQuery(connection, step.proc, step.params, false, step.proc));
    } else if (step.tran !== undefined) {
      emit(await runTransaction(connection, step.tran, step.name));
    } else if (step.cancel !== undefined) {
      emit(await runCancel(connection, step.cancel, step.afterMs || 200, !!step.batch));
    } else if (step.reset) {
      emit(await runReset(connection));
    }
  }
  await new Promise((resolve) => {
    connection.on('end', resolve);
    connection.close();
  });
  return 0;
}

main().then(
  (code) => process.exit(code),
  (err) => {
    emit({ crash: String(err && err.stack ? err.stack : err) });
    process.exit(70);
  },
);
