// The production record's uploader: sends the runs queued in a station's record (its outbox) to
// the central PostgreSQL store, each run with its steps, messages and values in one transaction,
// upserted by the run's UUID, and marks a run sent only after the server committed it. A server
// that is down, slow or refusing is retried with backoff and logged once per outage; a run the
// server rejects as invalid (its data, not the connection) is marked rejected with the server's
// words and not retried. The uploader creates and migrates the central schema (table
// schema_version). It copies every column of the local tables the central tables also have, so
// that columns added later flow through. docs/production-record.md gives the central schema.
//
// The uploader is a module of its own (library r8k2_upload, linked with libpq) so that the record
// and the layers below it never depend on libpq. qx5_app runs it as a thread; eol-report sync runs
// one pass.
#ifndef R8K2_RECORD_UPLOAD_H
#define R8K2_RECORD_UPLOAD_H

#include <stdint.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <sqlite3.h>

#include "R8K2_support_functions.h"

// Environment variable that names the central store: a libpq connection string or URL
// (postgresql://station@records.example/line).
#define R8K2_RECORD_SERVER_VARIABLE "QX5_RECORD_SERVER"
// The server cannot be reached or did not take a run (a transient failure: retried).
#define R8K2_RECORD_UPLOAD_ERR_SERVER ((R8K2_ERR_t)-1)

// The central schema's version that this uploader makes.
#define R8K2_RECORD_UPLOAD_SCHEMA_VERSION 2

// What one pass did.
struct R8K2_RECORD_UPLOAD_Pass {
    int sent = 0;      // runs the server committed
    int rejected = 0;  // runs the server refused as invalid (marked rejected)
    int waiting = 0;   // runs still pending after the pass
    std::string error; // the transient failure that ended the pass, empty when none
};

// One pass over the record at database: every pending run (all of them when every is true, else
// only those whose next try is due) is sent to server in the order they were queued, until a
// transient failure ends the pass (the runs not sent get their next try later, with backoff).
// 0; -112 the record cannot be read or written; -1 the server failed (pass->error says how);
// -3 an empty server or a null pass.
R8K2_ERR_t R8K2_RECORD_UPLOAD_Sync(const std::string &database, const std::string &server, bool every,
                                   R8K2_RECORD_UPLOAD_Pass *pass);

// Brings the central schema at server to version (1 to R8K2_RECORD_UPLOAD_SCHEMA_VERSION; never
// lowers it): each step in a transaction, under a lock that makes two stations wait for each
// other. 0, -1 (logged), -3 a bad version.
R8K2_ERR_t R8K2_RECORD_UPLOAD_Migrate(const std::string &server, int version);

// Called in each run's transaction on the server after its rows were written and before the
// commit, with the run's UUID (nullptr: nothing). An observation point for the tests.
void R8K2_RECORD_UPLOAD_SetBeforeCommit(void (*hook)(const char *run_uuid));

// The uploader thread of a station: a pass when woken (a run was queued: every pending run is
// tried at once) and when the next try of a waiting run is due, else once a minute (runs queued
// by another program of the station). database empty: the record's current path at each pass.
class R8K2_RECORD_Uploader {
public:
    R8K2_RECORD_Uploader(const std::string &database, const std::string &server);
    ~R8K2_RECORD_Uploader();
    R8K2_RECORD_Uploader(const R8K2_RECORD_Uploader &) = delete;
    R8K2_RECORD_Uploader &operator=(const R8K2_RECORD_Uploader &) = delete;
    // Asks for a pass over every pending run; returns at once.
    void Wake();
    // Asks for a pass and returns once a pass that began after the call has ended; its result.
    R8K2_RECORD_UPLOAD_Pass WaitForPass();

private:
    void Serve();
    const std::string database_, server_;
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    bool requested_ = false, stop_ = false;
    uint64_t started_ = 0, ended_ = 0;
    R8K2_RECORD_UPLOAD_Pass last_;
    std::thread thread_;
};

// qx5_app's uploader: started when QX5_RECORD_SERVER names a server (else logged at level 3 and
// nothing runs), woken by every run the record queues; Stop ends it (at the program's exit).
void R8K2_RECORD_UPLOAD_Start(void);
void R8K2_RECORD_UPLOAD_Stop(void);

// Copies the central store's runs (of station only when not empty) with their steps, messages and
// values into db, an empty SQLite database that gets the local record's tables: run_id numbers
// the runs by their start (then their UUID). For reading the central store with the local
// record's reader. 0, -1 (the server; logged), -112 (db).
R8K2_ERR_t R8K2_RECORD_UPLOAD_Fetch(const std::string &server, const std::string &station, sqlite3 *db);

#endif
