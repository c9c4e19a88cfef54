// The test driver of the job tests that kill a run: one run of a job stored
// in an offline.db, as the job manager starts it, in a program of its own,
// so that a test can kill it with SIGKILL in the middle of the run (what the
// run held in memory is lost, as in a crash) and run the job again on the
// same folders and database. Test code, not a program feature.
//
// Usage: offline_job_driver OFFLINE_DB LOCAL_FOLDER KEY=VALUE...
// The KEY=VALUE pairs are the run's settings (the server's url, the login,
// "maxthreads", ...). Prints "done" once the run has ended and exits 0; 1
// when the database or the job cannot be read. The log goes to
// OFFLINE_DB + ".driver.log".

#include "FOOfflineDB.h"
#include "FOOfflineJobData.h"
#include "OfflineJobActivity.h"

#include <Poco/AutoPtr.h>
#include <Poco/FileChannel.h>
#include <Poco/Logger.h>

#include <iostream>
#include <map>
#include <string>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: offline_job_driver OFFLINE_DB LOCAL_FOLDER KEY=VALUE...\n";
        return 2;
    }
    const std::string database = argv[1];
    Poco::AutoPtr<Poco::FileChannel> log(new Poco::FileChannel(database + ".driver.log"));
    for (const char* name : {"", "Sync", "OfflineJobActivity"}) {
        Poco::Logger::get(name).setChannel(log);
        Poco::Logger::get(name).setLevel("debug");
    }

    std::map<std::string, std::string> settings;
    for (int i = 3; i < argc; ++i) {
        const std::string pair = argv[i];
        const std::string::size_type equals = pair.find('=');
        if (equals != std::string::npos)
            settings[pair.substr(0, equals)] = pair.substr(equals + 1);
    }
    boost::shared_ptr<Nuvaro::Sync::FOOfflineDB> db(new Nuvaro::Sync::FOOfflineDB());
    if (!db->openDB(database, "")) {
        std::cout << "cannot open " << database << std::endl;
        return 1;
    }
    boost::shared_ptr<Nuvaro::Sync::FOOfflineJobData> job = db->getFOJobRecord(argv[2]);
    if (!job) {
        std::cout << "no job " << argv[2] << std::endl;
        return 1;
    }
    {
        Nuvaro::Sync::OfflineJobActivity run(
            Nuvaro::RecordList{Nuvaro::Record(new std::map<std::string, std::string>(settings))}, *job, db, false);
        run.activity().start();
        run.activity().wait();
    }
    db->closeDB();
    std::cout << "done" << std::endl;
    return 0;
}
