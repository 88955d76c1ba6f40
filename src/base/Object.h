// Object: root of the value classes (String here, Integer and Boolean in the
// configuration) with a runtime kind test and a text form.
#pragma once

#include <memory>
#include <string_view>

class String;

class Object {
public:
    virtual ~Object() = default;

    // True for "Object" and for the object's own class name.
    virtual bool instanceOf(std::string_view className) const;
    // A new string holding the object's text; the caller owns it.
    virtual std::unique_ptr<String> toString() const = 0;

protected:
    Object() = default;
    Object(const Object&) = default;
    Object& operator=(const Object&) = default;
};
