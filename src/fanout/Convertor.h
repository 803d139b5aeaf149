#pragma once
// Placeholder of a format convertor; carries no behaviour.

class Convertor {
  public:
    virtual ~Convertor();
};

void startConvertor(const char* config, const char* descr);
