// What follows a reservation: the notice that asks the user to insert a
// medium, and handing the writer's raw device to the server's user.
#pragma once

#include <string>
#include <vector>

class Config;

// The INFO texts of the reservation notice for writer `writer` (index) and
// the order's medium type, from the template file waitForCDFile:
// "%d" and "$reservedMinutes" become waitForCD, "$writerNo" the writer's
// number, "$writerType" its description, and for a DVD medium "CD-R(W)" the
// medium type. Without a readable template: "Please insert a <medium>!".
std::vector<std::string> reservationNotice(const Config& config, int writer, const std::string& mediumType);

// Makes the writer's raw device readable and writable for the server through
// the root gate, unless it already is or the server simulates its drives.
void prepareReservedDevice(const Config& config, int writer);
