// Answers of the service read defensively: a field of the wrong type counts as missing.

export const asList = (value) => (Array.isArray(value) ? value : []);
export const nonEmptyText = (value) => typeof value === 'string' && value !== '';
