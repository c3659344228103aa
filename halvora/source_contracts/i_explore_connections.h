#pragma once
// What every explorer of the Explore tab offers.
class IExploreConnections {
public:
    virtual ~IExploreConnections() = default;
    // Shows the kind's default data (for local files: the sample folder).
    virtual void display_default_data() = 0;
};
