#ifndef TAMO_TESTS_SCRIPTED_DEVICE_H
#define TAMO_TESTS_SCRIPTED_DEVICE_H

// A device the copy's procedure runs against in place of a platform's primitives: a
// folder of named files held in memory, with a capacity, and a script of what goes wrong
// and when the window gives the copy up. Every primitive called is logged by name, so a
// case can tell what was done on the device and in which order.

#include "copy/Copy_Primitives.h"

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

class Scripted_Device : public Copy_Primitives {
public:
    // ---- The script

    std::string source;                     // the firmware's bytes
    bool sourceOpens = true;
    bool sourceChanges = false;             // the source is rewritten during the copy
    std::map<std::string, std::string> files; // the device's folder
    std::string name = "a.fup";             // the firmware's name in it
    bool targetIsSource = false;            // the file under the name is the source itself
    std::uint64_t capacity = 1u << 30;      // what the files may take together
    std::int64_t reportedFree = -1;         // what the device says is free; -1: the truth
    std::uint64_t unit = 0;                 // its allocation unit
    bool corrupts = false;                  // stores other bytes than it is given
    std::map<std::string, int> failAt;      // a step that fails at its n-th call (1-based)
    std::vector<bool> onVolumeAnswers;      // onVolume's answers in turn; true after them
    int namesTaken = 0;                     // createTemporary finds the first n names taken
    std::string sourceOnDevice;             // the name in `files` that is the source itself
    std::set<std::string> notFiles;         // names in `files` that are folders or nodes
    std::set<std::string> heldByOtherRun;   // names in `files` another run holds open
    Folder_Flush folderFlush = Folder_Flush::flushed;
    // Called at the start of every primitive with its name and the how-many-th call it is
    // (1-based): where the window gives the copy up, as it does while the device stalls in
    // that call.
    std::function<void(const std::string& step, int call)> during;

    // ---- What happened

    std::vector<std::string> log;
    std::vector<std::size_t> writes; // the size of each write
    std::vector<std::string> namesAsked; // createTemporary's names, in turn
    std::vector<std::string> created;    // the temporaries created, in turn
    std::vector<std::string> setAsideAs; // setOldAside's names, in turn

    // The steps of the log that change the device's folder.
    std::vector<std::string> changes() const;

    // ---- Copy_Primitives

    bool openSource(const wxString& path) override;
    std::uint64_t sourceSize() const override { return source.size(); }
    bool readSource(std::uint64_t offset, char* data, std::size_t size) override;
    bool sourceUnchanged() override;
    bool openFolder(const wxString& destination) override;
    bool onVolume(const Drive_Volume& volume) override;
    Target lookAtTarget(std::uint64_t& size) override;
    std::vector<std::string> temporaryNames() override;
    Leftover lookAtLeftover(const std::string& name) override;
    void removeLeftover() override;
    bool freeSpace(std::uint64_t& bytes) override;
    std::uint64_t allocationUnit() override;
    Result createTemporary(const std::string& name) override;
    Result write(const char* data, std::size_t size) override;
    Result flushBehind(std::uint64_t written, std::uint64_t& stored) override;
    Result flush() override;
    bool beginReadBack() override;
    bool readBack(std::uint64_t offset, char* data, std::size_t size) override;
    bool endReadBack(std::uint64_t size) override;
    bool closeTemporary() override;
    void removeTemporary() override;
    bool prepareNaming() override;
    Result setOldAside(const std::string& name) override;
    bool restoreOld() override;
    bool nameTemporary() override;
    bool storeName() override;
    void removeSetAside() override;
    bool removeOldTarget() override;
    Folder_Flush flushFolder() override;

private:
    // Logs the step, runs the window's part and tells whether the script fails it.
    bool step(const std::string& what);
    std::uint64_t used() const;

    std::map<std::string, int> calls_;
    std::string temporary_, leftover_, setAside_;
    bool sourceChanged_ = false;
    int volumeAsked_ = 0;
};

#endif
