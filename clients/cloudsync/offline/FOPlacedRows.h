#pragma once

// FOPlacedRows: the rows of what a job's run placed in its local folder (a
// download, a conflict copy, a folder it made), held until the folders those
// went into are synced.
//
// A file the run downloads is on the disk before it takes its name (flushed,
// then renamed), but the rename, like a new folder, lasts through a power cut
// only once its folder is synced. A row saved before that may name a file the
// disk then no longer has (the next run would take it for the user's
// deletion and delete the server's copy) or give the version before it the
// new version's row (the next run would take it for the user's edit and send
// it over the server's newer one). So the run holds each placement's rows
// here with the folders it made an entry in, and commit() syncs each of those
// folders once and only then writes the rows, all of a batch in one
// transaction of the job database: a folder is synced once per batch, not
// once per file, and the rows of a batch cost one commit.
//
// The same holds for what the run removes (a file or folder the server
// deleted): its row goes only once the folder it was removed from is
// synced, or a power cut would bring the item back without a row, and the
// next run would send it up as new.
//
// A batch is due once it holds kMostHeld placements or its oldest is
// kLongestHeld old (hold() says so, and the caller commits); the run commits
// at the end of its listing and of its download phase and before it records
// anything at its end. A process killed meanwhile loses only the rows of
// those last moments: the next run finds the files again (a file of the
// server's size and second without a row, or with the row of the version
// before, is taken as that version, and nothing is transferred for it) and
// syncs the folder of each one before it writes its row.
//
// A batch whose folder cannot be synced, one of whose rows the database
// refuses (each record says whether its rows were written, and the batch's
// transaction is rolled back then), or whose transaction fails, is not
// dropped: it stays held, ahead of what came after it, with its folders, and
// goes with the next commit (a failed batch is due again kLongestHeld after
// the failure, not at every hold). A row is therefore never written before
// a row held ahead of it, nor before every folder held with or ahead of it
// is synced.
//
//     hold({"/home/u/Net/docs"}, row of docs/a.txt)   -> false (held)
//     hold({"/home/u/Net/docs"}, row of docs/b.txt)   -> false
//     commit(...)  -> fsync("/home/u/Net/docs") once, then both rows in one
//                     transaction
//
// Thread-safe: hold() from the transfer callbacks and the run's thread,
// commit() from any of them; commits run one at a time, each writing its
// rows in the order they were held.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Nuvaro {
namespace Sync {

class FOPlacedRows {
public:
    // Writes the rows of one placement (and what goes with them); run by
    // commit inside the batch's transaction. True when each of its rows was
    // written; false (the database refused one: a full disk) fails the
    // batch.
    typedef std::function<bool()> Record;
    // A folder the run made or removed an entry in, to sync before the rows
    // held with it are written, and the name of an entry the run made there
    // ("" when none is known: a removal), through which a folder that cannot
    // be read is flushed (Util::syncFolderEntries).
    struct Folder {
        Folder(std::string path, std::string entry = std::string())
            : path(std::move(path)), entry(std::move(entry)) {}
        // The folder of the entry made at `entryPath`, with its name
        // ("/net/docs/a.txt" -> "/net/docs" and "a.txt").
        static Folder of(const std::string& entryPath);

        std::string path;
        std::string entry;
    };
    // Syncs one folder (`entry`: a name made in it, or ""); false with the
    // reason in `error`.
    typedef std::function<bool(const std::string& folder, const std::string& entry, std::string& error)> SyncFolder;
    // Runs the steps it is given as one transaction of the job database;
    // false when the steps return false or the transaction failed (nothing
    // of it was written: rolled back).
    typedef std::function<bool(const std::function<bool()>& steps)> InOneTransaction;

    static constexpr std::size_t kMostHeld = 1000;
    static constexpr std::chrono::milliseconds kLongestHeld{2000};

    // Holds `record` until the folders (each made an entry in by the
    // placement; none for a row that only keeps its place among the others)
    // are synced. True when the batch is due: the caller then commits.
    bool hold(const std::vector<Folder>& folders, Record record);
    // A folder to sync before the next rows are written, with no row of its
    // own (the folder above a folder the run made). Held once the entry made
    // in it is there: a commit that takes the folder syncs what it holds then.
    void holdFolder(const Folder& folder);
    // Syncs each held folder once, then runs the held records, in the order
    // they came, through `inOneTransaction`. True when that was done, or
    // nothing was held. False with the reason in `error` when a folder
    // cannot be synced (nothing is written then), a record's row was not
    // written (the transaction is rolled back: no row of the batch stays) or
    // the transaction failed: the batch stays held, ahead of what was held
    // since, for the next commit.
    bool commit(const SyncFolder& sync, const InOneTransaction& inOneTransaction, std::string& error);

private:
    // Folder path -> the name of an entry made there ("" when none is known).
    typedef std::map<std::string, std::string> Folders;
    // Adds `folder` to `folders`; a name it brings replaces the one held.
    static void add(Folders& folders, const Folder& folder);
    // Puts a batch that could not be written back ahead of what was held
    // since (the caller holds m_commitLock).
    void keep(Folders& folders, std::vector<Record>& records);

    // Guarded by m_heldLock: the batch being filled, and when a batch kept
    // after a failure is due again.
    std::mutex m_heldLock;
    Folders m_folders;
    std::vector<Record> m_records;
    std::chrono::steady_clock::time_point m_oldest;
    std::chrono::steady_clock::time_point m_retryAfter;
    // Held by a commit from taking its batch to its last row written.
    std::mutex m_commitLock;
};

} // namespace Sync
} // namespace Nuvaro
