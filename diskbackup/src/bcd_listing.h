// The verbose listing of a boot configuration store, read by the backup (which partitions its entries
// name, recorded in the image) and by the restore (which entries to point at the restored
// partitions), and where a lettered partition keeps its store and loaders.
#pragma once

#include "zovpub/console_pipe.h"

#include <string>
#include <vector>

namespace zovbak::postfix {

// Drive letters C to Z, either case.
bool IsLetter(char c);
bool StartsWithNoCase(const std::string& s, const char* prefix);
// Without white space at both ends.
std::string Trim(const std::string& s);

// Identifiers from a store reach bcdedit only in the form "{...}" (a GUID or a well-known name).
bool IsBcdIdentifier(const std::string& id);

struct BCD_ENTRY {
    std::string title, identifier, description, device, osdevice, timeout, path;
};

constexpr size_t kMaxBcdEntries = 30;

struct BCD_LISTING {
    std::string store;  // empty: the system store
    std::vector<BCD_ENTRY> entries;
    bool error = false;
    // Listed, more than one entry, and the first (the boot manager) has a timeout.
    bool Usable() const { return !error && entries.size() > 1 && !entries[0].timeout.empty(); }
};

// Reads a verbose bcdedit listing line by line while its parse switch is on.
class CParseBcdFile : public CConsolePipe {
public:
    explicit CParseBcdFile(BCD_LISTING* listing = nullptr) : listing_(listing) {}
    ~CParseBcdFile() override;
    void FlushOutput(const char* line) override;
    void ProcessEnded() override {}
    bool parse = false;

private:
    BCD_LISTING* listing_;
    std::string previous_;
};

// "bcdedit [/store <path>] /v"; true when it ran and the listing had no error.
bool ListBcd(const std::string& store, BCD_LISTING& listing);
// A device value that names a partition: "partition=" + letter + ':' (exactly 12 characters).
bool NamesPartition(const std::string& device, char* letter);

// POSIX path of `relative` ("Boot/BCD") on a lettered drive, each component matched without regard
// to case (ntfs-3g is case-sensitive, Windows is not); empty when absent.
std::string FindOnDrive(char letter, const std::string& relative);
bool HoldsNtldr(char letter);
bool HoldsWinload(char letter);

// The store of a lettered partition: its own "Boot\BCD", else the system store when the system's
// listing has its boot manager on this partition ("" in `store` then). False without a store.
bool StoreOf(char letter, std::string& store);
// A usable listing of the partition's store.
bool UsableStoreOf(char letter, std::string& store, BCD_LISTING& listing);

}  // namespace zovbak::postfix
